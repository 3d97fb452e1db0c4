#pragma once
// The corpus embedding cache file ("search_" + corpus hash + ".pkl").
//
// Layout (little-endian):
//   8 bytes   magic "VNTEMB01"
//   4 bytes   unsigned length H of the header that follows
//   H bytes   UTF-8 JSON header: {"format": 1, "dtype": "float32", "rows": N,
//             "dims": D, "model_name": ..., "corpus_hash": ..., "sources":
//             [{"path": ..., "size": ..., "mtime": ...}, ...]}
//   N*D*4     float32 values, row-major, one row per corpus phrase in order
// The file length must be exactly 12 + H + N*D*4. A reader refuses a file
// whose model, dims, row count or corpus hash differ from what it expects, so
// a cache made for other phrases or another model is never used; the sources
// record which files (size, modification time) the phrases were read from.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/search/text_embedder.h"

namespace vantrel::search {

struct CacheHeader {
  std::string model_name;
  std::string corpus_hash;
  std::size_t rows = 0;
  std::size_t dims = 0;
  Json sources = Json::array();
};

// The size and modification time of each file, as the header records them.
Json describe_sources(const std::vector<std::string>& paths);

// Written atomically; false with the reason in error.
bool write_embedding_cache(const std::string& path, const CacheHeader& header, const EmbeddingMatrix& matrix,
                           std::string* error = nullptr);

// Absent with the reason in error when the file is missing, damaged (bad
// magic, truncated, non-finite values) or made for something else than expect
// says (model_name, corpus_hash, rows and dims are compared; dims 0 = any).
std::optional<EmbeddingMatrix> read_embedding_cache(const std::string& path, const CacheHeader& expect,
                                                    std::string* error = nullptr);

}  // namespace vantrel::search
