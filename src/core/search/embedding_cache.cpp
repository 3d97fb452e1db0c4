/*
 * Reads and writes the binary corpus embedding file: a fixed magic, a 4-byte header length, a JSON
 * header and the raw float rows. The writer builds the whole file in memory and hands it to
 * write_file_atomic; the reader checks the parts in file order and refuses the file at the first
 * mismatch, leaving the reason in the optional error string. describe_sources supplies the
 * header's source list at write time; the reader never compares it.
 */
#include "core/search/embedding_cache.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/json_file.h"

namespace vantrel::search {

namespace fs = std::filesystem;
// Lengths and floats are copied as raw memory, so only a little-endian host produces the stated
// layout.
static_assert(std::endian::native == std::endian::little, "the cache file is written little-endian");

namespace {

constexpr char kMagic[8] = {'V', 'N', 'T', 'E', 'M', 'B', '0', '1'};
// Far more than any header of a few thousand file names; refuses garbage lengths.
constexpr std::uint32_t kMaxHeader = 64u << 20;

// A null error pointer drops the message, so any caller may pass nullptr.
void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

Json describe_sources(const std::vector<std::string>& paths) {
  Json list = Json::array();
  for (const auto& path : paths) {
    std::error_code ec;
    Json entry = {{"path", path}};
    // A file that cannot be stat'ed keeps its entry, with null size and mtime, instead of failing
    // the list.
    auto size = fs::file_size(path, ec);
    entry["size"] = ec ? Json() : Json(static_cast<std::uint64_t>(size));
    auto time = fs::last_write_time(path, ec);
    // The mtime is nanoseconds since the filesystem clock's epoch, which the standard leaves to
    // the implementation.
    entry["mtime"] = ec ? Json() : Json(static_cast<std::int64_t>(
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()));
    list.push_back(std::move(entry));
  }
  return list;
}

bool write_embedding_cache(const std::string& path, const CacheHeader& header, const EmbeddingMatrix& matrix,
                           std::string* error) {
  // A matrix whose value count is not rows times dims is refused, e.g. 3 rows of 4 dims need
  // exactly 12 values, so the header shape always matches the payload.
  if (matrix.values.size() != matrix.rows * matrix.dims) {
    set_error(error, "matrix values do not match its shape");
    return false;
  }
  Json head = {{"format", 1},
               {"dtype", "float32"},
               {"rows", matrix.rows},
               {"dims", matrix.dims},
               {"model_name", header.model_name},
               {"corpus_hash", header.corpus_hash},
               {"sources", header.sources}};
  std::string head_text = head.dump(-1, ' ', true);
  std::string out;
  // The 12 covers the 8-byte magic and the 4-byte length.
  out.reserve(12 + head_text.size() + matrix.values.size() * sizeof(float));
  out.append(kMagic, sizeof kMagic);
  // The header length is stored in 32 bits, in host order.
  std::uint32_t length = static_cast<std::uint32_t>(head_text.size());
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out += head_text;
  out.append(reinterpret_cast<const char*>(matrix.values.data()), matrix.values.size() * sizeof(float));
  return write_file_atomic(path, out, error);
}

std::optional<EmbeddingMatrix> read_embedding_cache(const std::string& path, const CacheHeader& expect,
                                                    std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    set_error(error, "cannot open the file");
    return std::nullopt;
  }
  std::error_code ec;
  const auto file_size = fs::file_size(path, ec);
  if (ec) {
    set_error(error, "cannot read the file size");
    return std::nullopt;
  }
  char magic[8];
  std::uint32_t length = 0;
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) {
    set_error(error, "not an embedding cache file");
    return std::nullopt;
  }
  // The length is bounded twice before the header string is allocated: by kMaxHeader and by what
  // the file holds after its first 12 bytes.
  if (!in.read(reinterpret_cast<char*>(&length), sizeof length) || length > kMaxHeader ||
      12 + static_cast<std::uintmax_t>(length) > file_size) {
    set_error(error, "truncated header");
    return std::nullopt;
  }
  std::string head_text(length, '\0');
  if (!in.read(head_text.data(), length)) {
    set_error(error, "truncated header");
    return std::nullopt;
  }
  auto head = parse_json_limited(head_text);
  if (!head || !head->is_object()) {
    set_error(error, "damaged header");
    return std::nullopt;
  }
  EmbeddingMatrix m;
  // at() and get<std::size_t>() throw when rows or dims are missing or of the wrong type; the
  // catch reports that as a damaged header.
  try {
    if (head->value("format", 0) != 1 || head->value("dtype", std::string()) != "float32") {
      set_error(error, "unknown format");
      return std::nullopt;
    }
    m.rows = head->at("rows").get<std::size_t>();
    m.dims = head->at("dims").get<std::size_t>();
    if (head->value("model_name", std::string()) != expect.model_name) {
      set_error(error, "made with another model");
      return std::nullopt;
    }
    if (head->value("corpus_hash", std::string()) != expect.corpus_hash) {
      set_error(error, "made for other phrases");
      return std::nullopt;
    }
  } catch (const std::exception&) {
    set_error(error, "damaged header");
    return std::nullopt;
  }
  // An expected dims of 0 accepts any width, but a stored width of 0 is always refused.
  if (m.rows != expect.rows || (expect.dims && m.dims != expect.dims) || m.dims == 0) {
    set_error(error, "shape " + std::to_string(m.rows) + "x" + std::to_string(m.dims) + " does not match " +
                         std::to_string(expect.rows) + "x" + std::to_string(expect.dims));
    return std::nullopt;
  }
  // Guard the multiplication before trusting it for the size check.
  if (m.dims > (std::uintmax_t(1) << 20) || m.rows > (std::uintmax_t(1) << 32)) {
    set_error(error, "implausible shape");
    return std::nullopt;
  }
  // With dims at most 2^20 and rows at most 2^32 the product stays below 2^54 bytes. Example: 1000
  // rows of 384 dims give 1,536,000 bytes, so the file must be exactly 12 + H + 1,536,000 bytes
  // long.
  const std::uintmax_t payload = static_cast<std::uintmax_t>(m.rows) * m.dims * sizeof(float);
  if (file_size != 12 + length + payload) {
    set_error(error, "file length " + std::to_string(file_size) + " does not match its shape");
    return std::nullopt;
  }
  m.values.resize(m.rows * m.dims);
  if (!in.read(reinterpret_cast<char*>(m.values.data()), static_cast<std::streamsize>(payload))) {
    set_error(error, "truncated values");
    return std::nullopt;
  }
  // One NaN or infinity rejects the whole file, because any score computed from that row would not
  // be finite.
  for (float v : m.values)
    if (!std::isfinite(v)) {
      set_error(error, "non-finite values");
      return std::nullopt;
    }
  return m;
}

}  // namespace vantrel::search
