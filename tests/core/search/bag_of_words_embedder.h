#pragma once
// A stand-in sentence embedder for search tests: each lower-cased word adds 1
// to one of `dims` slots, so phrases sharing words score high and rankings are
// predictable. Counts its calls and can hold a batch until released.

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/search/text_embedder.h"
#include "core/search/text_search.h"
#include "core/vantrel.h"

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

// Hands every call to a shared embedder, so a test can hold on to (and count
// the calls of) the one that an engine owns through its factory.
class Forward : public search::TextEmbedder {
 public:
  explicit Forward(std::shared_ptr<BagOfWordsEmbedder> to) : to_(std::move(to)) {}
  std::string model_name() const override { return to_->model_name(); }
  std::size_t dims() const override { return to_->dims(); }
  search::EmbeddingMatrix encode_batch(const std::vector<std::string>& t) override { return to_->encode_batch(t); }

 private:
  std::shared_ptr<BagOfWordsEmbedder> to_;
};

// A search engine over the program's settings whose every model is a fresh
// bag of words, for window tests that only need searches to run.
inline std::shared_ptr<search::ToolkitSearch> bag_of_words_engine(Vantrel& app) {
  search::ToolkitSearch::Options o;
  o.default_model_name = "bag-of-words";
  o.get_setting = [&app](const std::string& n, const Json& d) { return app.get_app_setting(n, d).value_or(d); };
  o.save_setting = [&app](const std::string& n, const Json& v) { app.save_config(n, v); };
  o.load_embedder = [](const std::string&, std::string*) -> std::unique_ptr<search::TextEmbedder> {
    return std::make_unique<BagOfWordsEmbedder>();
  };
  return std::make_shared<search::ToolkitSearch>(o);
}

}  // namespace vantrel::test
