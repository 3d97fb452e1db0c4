// libFuzzer target for the search's embedding cache file: the input is the
// file, read once for a fixed corpus and once for the shape its own header
// claims; what is accepted has exactly that shape and finite values.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/json_file.h"
#include "core/search/embedding_cache.h"
#include "fuzz_support.h"

using namespace vantrel;

namespace {

void read_for(const std::string& path, const search::CacheHeader& expect) {
  std::string error;
  auto matrix = search::read_embedding_cache(path, expect, &error);
  if (!matrix) {
    fuzz::check(!error.empty(), "a refused cache says why");
    return;
  }
  fuzz::check(matrix->rows == expect.rows && (!expect.dims || matrix->dims == expect.dims), "the shape is the one asked");
  fuzz::check(matrix->values.size() == matrix->rows * matrix->dims, "the values fill the shape");
  for (float v : matrix->values) fuzz::check(std::isfinite(v), "every value is finite");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const std::string path = fuzz::write_input("search_cache.pkl", fuzz::as_text(data, size)).string();
  search::CacheHeader expect;
  expect.model_name = "all-MiniLM-L6-v2";
  expect.corpus_hash = "c0ffee";
  expect.rows = 2;
  read_for(path, expect);

  // The header's own claims, so that mutated shapes reach the values.
  if (size < 12) return 0;
  std::uint32_t length = 0;
  std::memcpy(&length, data + 8, sizeof length);
  if (length > size - 12) return 0;
  auto head = parse_json_limited(std::string(fuzz::as_text(data + 12, length)));
  if (!head || !head->is_object()) return 0;
  const auto rows = head->find("rows"), dims = head->find("dims");
  if (rows == head->end() || dims == head->end() || !rows->is_number_unsigned() || !dims->is_number_unsigned())
    return 0;
  expect.rows = rows->get<std::size_t>();
  expect.dims = dims->get<std::size_t>();
  auto text = [&](const char* key) {
    const auto it = head->find(key);
    return it != head->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  expect.model_name = text("model_name");
  expect.corpus_hash = text("corpus_hash");
  read_for(path, expect);
  return 0;
}
