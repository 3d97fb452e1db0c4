#pragma once
// A stand-in sentence embedder for search tests: each lower-cased word adds 1
// to one of `dims` slots, so phrases sharing words score high and rankings are
// predictable. Counts its calls and can hold a batch until released.

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/search/text_embedder.h"

namespace vantrel::test {

class BagOfWordsEmbedder : public search::TextEmbedder {
 public:
  explicit BagOfWordsEmbedder(std::string name = "bag-of-words", std::size_t dims = 256)
      : name_(std::move(name)), dims_(dims) {}
  std::string model_name() const override { return name_; }
  std::size_t dims() const override { return dims_; }
  search::EmbeddingMatrix encode_batch(const std::vector<std::string>& texts) override {
    ++calls;
    texts_seen += texts.size();
    batch_sizes.push_back(texts.size());
    if (before_batch) before_batch(calls.load());
    search::EmbeddingMatrix m;
    m.rows = texts.size();
    m.dims = dims_;
    m.values.assign(m.rows * m.dims, 0.f);
    for (std::size_t r = 0; r < texts.size(); ++r) {
      std::string word;
      auto flush = [&] {
        if (!word.empty()) m.values[r * dims_ + std::hash<std::string>{}(word) % dims_] += 1.f;
        word.clear();
      };
      for (char c : texts[r]) {
        if (std::isalnum(static_cast<unsigned char>(c)))
          word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else
          flush();
      }
      flush();
    }
    return m;
  }

  std::atomic<int> calls{0};
  std::atomic<std::size_t> texts_seen{0};
  std::vector<std::size_t> batch_sizes;
  // Runs before each batch with the batch's number (from 1).
  std::function<void(int)> before_batch;

 private:
  std::string name_;
  std::size_t dims_;
};

}  // namespace vantrel::test
