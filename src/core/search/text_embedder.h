#pragma once
// What semantic search needs from a sentence-embedding model, so the search
// code stays free of torch and tests can script the vectors.

#include <cstddef>
#include <string>
#include <vector>

namespace vantrel::search {

// Row-major: `rows` vectors of `dims` floats each.
struct EmbeddingMatrix {
  std::size_t rows = 0;
  std::size_t dims = 0;
  std::vector<float> values;

  const float* row(std::size_t i) const { return values.data() + i * dims; }
};

class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  // The model's name as the settings give it (part of the cache's identity).
  virtual std::string model_name() const = 0;
  virtual std::size_t dims() const = 0;
  // One batch, one row per text in the same order. Throws std::runtime_error
  // with a readable reason on failure.
  virtual EmbeddingMatrix encode_batch(const std::vector<std::string>& texts) = 0;
};

}  // namespace vantrel::search
