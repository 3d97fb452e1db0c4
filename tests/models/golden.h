/*
 * Reads the golden reference data the tests compare against: NPY arrays into a shape plus a flat
 * vector of doubles, 16-bit PCM WAV samples as floats, and JSON case files from the
 * whisper-micro-random cases folder. Each reader takes the whole file through read_file. The NPY
 * and WAV readers throw std::runtime_error on input they cannot parse rather than return a partial
 * result. max_abs_diff turns a size mismatch into a difference that no tolerance accepts.
 */
#pragma once

// Readers for the reference outputs of the random-weight micro model: NPY
// arrays, 16-bit WAV files and the JSON case files.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "test_support.h"

namespace vantrel::test {

inline std::filesystem::path golden_model_dir() {
  return shared_dir() / "golden" / "whisper-micro-random";
}
// Case files sit in a cases subfolder of the micro model's folder.
inline std::filesystem::path golden_case(const std::string& name) {
  return golden_model_dir() / "cases" / name;
}

// Values of every supported dtype are widened to double; shape lists the dimensions in order and
// is empty for a 0-d array, whose single value still gives size() 1.
struct NpyArray {
  std::vector<std::size_t> shape;
  std::vector<double> values;
  std::size_t size() const { return values.size(); }
};

// Little-endian, C-order float32/float64/int32/int64 arrays (what numpy.save
// writes on this platform).
inline NpyArray read_npy(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  // Ten bytes are the minimum: the magic prefix, two version bytes and a two-byte header length.
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0)
    throw std::runtime_error("not an NPY file: " + path.string());
  const int major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_len = 0, offset = 0;
  // Version 1 stores the header length in two little-endian bytes; any other version uses four,
  // copied in host byte order.
  if (major == 1) {
    header_len = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    offset = 10;
  } else {
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + 8, 4);
    header_len = n;
    offset = 12;
  }
  // The header is a dict literal such as {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4),
  // }. field returns everything after a key's colon to the header's end, so each use stops at its
  // own delimiter.
  const std::string header = bytes.substr(offset, header_len);
  offset += header_len;
  auto field = [&](const std::string& key) {
    auto p = header.find("'" + key + "'");
    if (p == std::string::npos) throw std::runtime_error("NPY header lacks " + key);
    return header.substr(header.find(':', p) + 1);
  };
  const std::string descr_rest = field("descr");
  const auto q1 = descr_rest.find('\'');
  const std::string descr = descr_rest.substr(q1 + 1, descr_rest.find('\'', q1 + 1) - q1 - 1);
  // "True" only counts when it comes before the next comma, that is, inside this key's value.
  if (field("fortran_order").find("True") < field("fortran_order").find(','))
    throw std::runtime_error("Fortran-order NPY not supported");
  const std::string shape_rest = field("shape");
  // Shape (3, 4) gives items "3" and " 4", so shape {3, 4} and count 12. (5,) leaves an empty last
  // item with no digit, which is skipped. () gives no items, so count stays 1.
  const std::string dims = shape_rest.substr(shape_rest.find('(') + 1,
                                             shape_rest.find(')') - shape_rest.find('(') - 1);
  NpyArray out;
  std::size_t count = 1;
  for (std::size_t pos = 0; pos < dims.size();) {
    auto comma = dims.find(',', pos);
    std::string item = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (item.find_first_of("0123456789") != std::string::npos) {
      out.shape.push_back(std::stoul(item));
      count *= out.shape.back();
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  out.values.resize(count);
  const char* data = bytes.data() + offset;
  // Refuses a data section shorter than count items of the given width, before anything is copied.
  auto need = [&](std::size_t item) {
    if (bytes.size() < offset + item * count) throw std::runtime_error("NPY data truncated");
  };
  if (descr == "<f4") {
    need(4);
    for (std::size_t i = 0; i < count; ++i) {
      float v;
      std::memcpy(&v, data + 4 * i, 4);
      out.values[i] = v;
    }
  } else if (descr == "<f8") {
    need(8);
    // Same width and byte order as double, so the data is copied in one block.
    std::memcpy(out.values.data(), data, 8 * count);
  } else if (descr == "<i8") {
    need(8);
    for (std::size_t i = 0; i < count; ++i) {
      int64_t v;
      std::memcpy(&v, data + 8 * i, 8);
      out.values[i] = static_cast<double>(v);
    }
  } else if (descr == "<i4") {
    need(4);
    for (std::size_t i = 0; i < count; ++i) {
      int32_t v;
      std::memcpy(&v, data + 4 * i, 4);
      out.values[i] = v;
    }
  } else {
    throw std::runtime_error("unsupported NPY dtype " + descr);
  }
  return out;
}

// Mono 16-bit PCM WAV as floats in [-1, 1) (sample / 32768).
inline std::vector<float> read_wav_pcm16(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error("not a WAV file: " + path.string());
  // Chunks follow the 12-byte RIFF header, each as a four-byte id, a four-byte size and a body.
  // Only the data chunk is read; the format chunk and all others are skipped by their declared
  // sizes, so their fields do not affect the result.
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0) {
      // A size larger than the bytes remaining is cut to what is present, and an odd trailing byte
      // is dropped by the division by 2.
      std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<float> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + pos + 8 + 2 * i, 2);
        // Dividing by 32768 maps -32768 to -1.0 and 32767 to about 0.99997.
        out[i] = static_cast<float>(s) / 32768.0f;
      }
      return out;
    }
    // Odd-sized chunks carry one pad byte, so the next chunk starts at an even offset.
    pos += 8 + size + (size & 1);
  }
  throw std::runtime_error("WAV without data chunk: " + path.string());
}

inline Json read_golden_json(const std::string& name) {
  return Json::parse(read_file(golden_case(name)));
}

inline double max_abs_diff(const std::vector<float>& a, const std::vector<double>& b) {
  // A length mismatch returns 1e30, so every tolerance check fails and neither vector is indexed
  // past its end.
  if (a.size() != b.size()) return 1e30;
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(double(a[i]) - b[i]));
  return m;
}

}  // namespace vantrel::test
