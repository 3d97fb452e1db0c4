// Ranking: one dot product per corpus row against the normalised query. The
// corpus is read once per query, so the loop is memory-bound on large sets;
// two threads share it above a size where starting one pays.
#include <algorithm>
#include <cmath>
#include <thread>

#include "core/search/text_search.h"

namespace vantrel::search {

namespace {

// The compiler builds one copy per listed instruction set and picks the one the CPU supports when
// the program loads. Each call writes only out[first..last), so two threads given disjoint ranges
// never touch the same score.
__attribute__((target_clones("avx512f", "avx2", "default"))) void dot_rows(const float* rows, std::size_t dims,
                                                                           std::size_t first, std::size_t last,
                                                                           const float* q, float* out) {
  for (std::size_t r = first; r < last; ++r) {
    const float* row = rows + r * dims;
    // Sixteen independent partial sums let the inner loop become vector adds; the adding order
    // differs from a plain left-to-right loop, so the last bits of a score can differ from one.
    float acc[16] = {};
    std::size_t d = 0;
    for (; d + 16 <= dims; d += 16)
      for (int j = 0; j < 16; ++j) acc[j] += row[d + j] * q[d + j];
    float sum = 0;
    // Dimensions past the last full block of 16, e.g. the last 4 of 388, are added one by one.
    for (; d < dims; ++d) sum += row[d] * q[d];
    for (int j = 0; j < 16; ++j) sum += acc[j];
    out[r] = sum;
  }
}

}  // namespace

// Returns a copy scaled to unit length per row, summing squares in double; after this a dot
// product with a unit-length query is the cosine.
EmbeddingMatrix normalized_rows(const EmbeddingMatrix& m) {
  EmbeddingMatrix out = m;
  for (std::size_t r = 0; r < out.rows; ++r) {
    float* row = out.values.data() + r * out.dims;
    double sum = 0;
    for (std::size_t d = 0; d < out.dims; ++d) sum += double(row[d]) * row[d];
    // A zero vector stays zero and scores 0 against everything.
    if (sum > 0) {
      const float inv = static_cast<float>(1.0 / std::sqrt(sum));
      for (std::size_t d = 0; d < out.dims; ++d) row[d] *= inv;
    }
  }
  return out;
}

std::vector<std::pair<std::size_t, float>> top_k_cosine(const EmbeddingMatrix& corpus, const float* query,
                                                        std::size_t k) {
  std::vector<std::pair<std::size_t, float>> best;
  // A null query, an empty corpus, zero dims or k of 0 give an empty ranking.
  if (!query || corpus.rows == 0 || corpus.dims == 0 || k == 0) return best;
  std::vector<float> q(query, query + corpus.dims);
  double sum = 0;
  for (float v : q) sum += double(v) * v;
  if (sum > 0)
    for (float& v : q) v = static_cast<float>(v / std::sqrt(sum));

  std::vector<float> scores(corpus.rows);
  const std::size_t work = corpus.rows * corpus.dims;
  // Two threads start only from 4,194,304 multiplications up, e.g. 10,000 rows of 512 dims; a
  // hardware_concurrency of 0 or 1 keeps one thread.
  const unsigned threads = work >= (1u << 22) ? std::min(2u, std::max(1u, std::thread::hardware_concurrency())) : 1u;
  if (threads > 1) {
    const std::size_t half = corpus.rows / 2;
    // The helper scores the upper half, e.g. rows 3 to 6 of 7, while this thread scores rows 0 to
    // 2.
    std::thread helper(dot_rows, corpus.values.data(), corpus.dims, half, corpus.rows, q.data(), scores.data());
    dot_rows(corpus.values.data(), corpus.dims, 0, half, q.data(), scores.data());
    helper.join();
  } else {
    dot_rows(corpus.values.data(), corpus.dims, 0, corpus.rows, q.data(), scores.data());
  }

  // A k above the row count returns every row.
  k = std::min(k, corpus.rows);
  std::vector<std::size_t> order(corpus.rows);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ties keep corpus order so rankings are reproducible.
  auto better = [&scores](std::size_t a, std::size_t b) {
    return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
  };
  // Only the first k positions are sorted; the rest stay in unspecified order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), better);
  best.reserve(k);
  for (std::size_t i = 0; i < k; ++i) best.emplace_back(order[i], scores[order[i]]);
  return best;
}

}  // namespace vantrel::search
