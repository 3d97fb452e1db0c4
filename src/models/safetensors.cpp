/*
 * Opens a safetensors weights file by mapping it read-only and checking its whole layout before
 * any tensor is exposed. The first 8 bytes give the JSON header's length, and the tensor bytes
 * follow the header. The header is parsed twice: once into an object for the entries, and once
 * with a SAX scan that catches top-level names given twice. Each entry's type, shape, offsets and
 * byte count are checked, and then no two tensors may overlap. The mapping is shared by every copy
 * of the SafetensorsFile, so TensorView pointers stay valid while any copy lives, and to_float
 * widens F16 and BF16 with the converters here.
 */
#include "models/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_file.h"
#include "core/logger.h"

namespace vantrel::models {

// Owns the mapped region and unmaps it when the last SafetensorsFile copy sharing it goes away; a
// Mapping still holding MAP_FAILED unmaps nothing.
struct SafetensorsFile::Mapping {
  void* base = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (base != MAP_FAILED && size) ::munmap(base, size);
  }
};

namespace {

// Anything other than F32 is F16 or BF16 here, both 2 bytes wide, because open refuses every other
// type.
std::size_t dtype_size(TensorDType d) { return d == TensorDType::F32 ? 4 : 2; }

// A header larger than this is not a weights file's (the format's own limit).
constexpr uint64_t kMaxHeaderBytes = 100'000'000;
// Shapes with more dimensions are refused as damaged before their product is worked out.
constexpr std::size_t kMaxRank = 8;

// The header's first repeated top-level name, if any: the parsed object keeps
// only the last of them, so a second pass over the text has to see them.
class RepeatedNameFinder : public nlohmann::json_sax<Json> {
 public:
  // Set to the first top-level name met a second time; the scan stops there.
  std::string repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Objects and arrays both raise the depth, so depth 1 holds only the top-level object's keys.
  // "dtype", which recurs in every tensor's entry at depth 2, is therefore never reported.
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& name) override {
    if (depth_ == 1 && !names_.insert(name).second) {
      repeated = name;
      return false;  // enough: stop parsing
    }
    return true;
  }
  // A syntax error ends the scan, and repeated keeps whatever was found before it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  std::set<std::string> names_;
};

}  // namespace

// Rebiases the exponent from 15 to 127 and widens the mantissa from 10 to 23 bits. For example,
// 0x3C00 has exponent 15 and mantissa 0, so the float gets exponent 127, which is 1.0f.
float half_to_float(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // A subnormal half is its mantissa times 2^-24. Starting at biased exponent 113 (2^-14) and
      // shifting until bit 10 is set gives the normalised value: 0x0001 needs 10 shifts, giving
      // exponent 103, which is 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    // Infinity and NaN keep an all-ones exponent, and the mantissa is carried across so a NaN
    // stays a NaN.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A bfloat16 is the upper half of a float32, so shifting it back into place is exact.
float bfloat16_to_float(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

int64_t TensorView::numel() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// F32 is copied as bytes, and 16-bit values are read one by one with memcpy, because the mapped
// data has no alignment guarantee. A tensor with no elements gives an empty vector.
std::vector<float> TensorView::to_float() const {
  const int64_t n = numel();
  std::vector<float> out(static_cast<std::size_t>(n));
  if (dtype == TensorDType::F32) {
    std::memcpy(out.data(), data, static_cast<std::size_t>(n) * 4);
    return out;
  }
  for (int64_t i = 0; i < n; ++i) {
    uint16_t v;
    std::memcpy(&v, data + 2 * i, 2);
    out[i] = dtype == TensorDType::F16 ? half_to_float(v) : bfloat16_to_float(v);
  }
  return out;
}

// Null when the file has no tensor of that name.
const TensorView* SafetensorsFile::find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::optional<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path,
                                                     std::string* error) {
  // Logs the reason with the path, passes it to the caller when asked, and yields no file.
  auto fail = [&](const std::string& why) -> std::optional<SafetensorsFile> {
    QLOG_ERROR("Cannot read the weights file {}: {}", path.string(), why);
    if (error) *error = why;
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(std::strerror(errno));
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->size = static_cast<std::size_t>(st.st_size);
  // Fewer than 8 bytes cannot hold the header length. Checking here also avoids mapping a
  // zero-length file, which mmap rejects.
  if (mapping->size < 8) {
    ::close(fd);
    return fail("the file is too short");
  }
  mapping->base = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapping->base == MAP_FAILED) return fail(std::strerror(errno));
  const auto* bytes = static_cast<const std::byte*>(mapping->base);

  uint64_t header_len = 0;
  std::memcpy(&header_len, bytes, 8);
  // Comparing against size − 8 rather than adding 8 to header_len keeps a huge length from
  // wrapping around; 8 + (2^64 − 4) would otherwise pass as 4.
  if (header_len > mapping->size - 8) return fail("the header is longer than the file");
  if (header_len > kMaxHeaderBytes) return fail("the header is implausibly large");
  // Tensor offsets in the header count from here, the first byte after the header.
  const std::size_t data_start = 8 + static_cast<std::size_t>(header_len);
  const std::size_t data_size = mapping->size - data_start;

  std::string parse_error;
  const auto parsed = parse_json_limited(
      std::string_view(reinterpret_cast<const char*>(bytes + 8), static_cast<std::size_t>(header_len)), &parse_error);
  if (!parsed) return fail("damaged header: " + parse_error);
  const Json& header = *parsed;
  if (!header.is_object()) return fail("the header is not a JSON object");
  {
    // The object parsed above has already folded any repeated names into one, so only this scan
    // over the raw text can see the repeat.
    RepeatedNameFinder finder;
    const std::string_view text(reinterpret_cast<const char*>(bytes + 8), static_cast<std::size_t>(header_len));
    (void)Json::sax_parse(text.begin(), text.end(), &finder);
    if (!finder.repeated.empty()) return fail("the header names the tensor " + finder.repeated + " twice");
  }

  SafetensorsFile file;
  file.mapping_ = mapping;
  for (const auto& [name, info] : header.items()) {
    // Only string values of the metadata object are kept; other values and a non-object metadata
    // entry are ignored.
    if (name == "__metadata__") {
      if (info.is_object())
        for (const auto& [k, v] : info.items())
          if (v.is_string()) file.metadata_[k] = v.get<std::string>();
      continue;
    }
    try {
      TensorView view;
      // A missing key throws from at() and a wrong type throws from get(); the catch below turns
      // both into a failure naming the tensor.
      const std::string dtype = info.at("dtype").get<std::string>();
      if (dtype == "F32") view.dtype = TensorDType::F32;
      else if (dtype == "F16") view.dtype = TensorDType::F16;
      else if (dtype == "BF16") view.dtype = TensorDType::BF16;
      else return fail("tensor " + name + " has the unsupported type " + dtype);
      const Json& shape = info.at("shape");
      if (!shape.is_array() || shape.size() > kMaxRank) return fail("tensor " + name + " has a damaged shape");
      // The byte count is worked out with checked products: a shape whose
      // element count overflows must not pass as a small tensor.
      uint64_t total = dtype_size(view.dtype);
      for (const auto& d : shape) {
        if (!d.is_number_unsigned()) return fail("tensor " + name + " has a dimension that is not a whole number");
        const uint64_t v = d.get<uint64_t>();
        // The dimension must also fit int64_t, because TensorView keeps shapes as signed values.
        if (v > static_cast<uint64_t>(INT64_MAX) || __builtin_mul_overflow(total, v, &total))
          return fail("tensor " + name + " has a shape too large for any file");
        view.shape.push_back(static_cast<int64_t>(v));
      }
      const auto& offsets = info.at("data_offsets");
      if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
          !offsets[1].is_number_unsigned())
        return fail("tensor " + name + " has damaged data offsets");
      const uint64_t begin = offsets[0].get<uint64_t>(), end = offsets[1].get<uint64_t>();
      // Offsets are relative to data_start and must satisfy begin ≤ end ≤ the size of the data
      // region.
      if (begin > end || end > data_size) return fail("tensor " + name + " lies outside the file");
      view.nbytes = static_cast<std::size_t>(end - begin);
      // The span must match the shape exactly; a longer or shorter span is refused, not truncated
      // or padded.
      if (view.nbytes != total) return fail("tensor " + name + " has a size that does not match its shape");
      view.data = bytes + data_start + begin;
      file.tensors_.emplace(name, std::move(view));
    } catch (const std::exception& e) {
      return fail("tensor " + name + " has a damaged entry: " + e.what());
    }
  }
  // Two tensors over the same bytes are no file torch writes; reading them
  // as independent weights would hide a tampered file.
  std::vector<std::pair<const std::byte*, const std::string*>> starts;
  for (const auto& [name, view] : file.tensors_)
    if (view.nbytes) starts.emplace_back(view.data, &name);
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const TensorView& before = file.tensors_.at(*starts[i - 1].second);
    if (before.data + before.nbytes > starts[i].first)
      return fail("the tensors " + *starts[i - 1].second + " and " + *starts[i].second + " share bytes");
  }
  // The returned file holds the shared mapping, so the views stay valid after the local handle
  // goes.
  return file;
}

}  // namespace vantrel::models
