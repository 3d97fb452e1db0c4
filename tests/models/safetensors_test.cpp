#include "models/safetensors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace vantrel::models {
namespace {

// A safetensors file: the header text as given (so names may repeat) and
// `data_bytes` bytes of data after it.
std::string safetensors_bytes(const std::string& header, std::size_t data_bytes) {
  std::string out(8, '\0');
  const uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out += header;
  for (std::size_t i = 0; i < data_bytes; ++i) out += static_cast<char>(i);
  return out;
}

std::string entry(const std::string& name, int begin, int end, int elements) {
  return "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(elements) +
         "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
}

// Tensors that share bytes or names are a tampered file, not weights: each is
// refused, naming what is wrong; the same tensors side by side still read.
TEST(Safetensors, TensorsSharingBytesOrNamesAreRefused) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string header;
    std::string reason;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"side by side", "{" + entry("a", 0, 16, 4) + "," + entry("b", 16, 32, 4) + "}", ""},
      {"empty tensors anywhere", "{" + entry("a", 0, 16, 4) + "," + entry("e", 8, 8, 0) + "}", ""},
      {"the same bytes", "{" + entry("a", 0, 16, 4) + "," + entry("b", 0, 16, 4) + "}", "share bytes"},
      {"shifted", "{" + entry("a", 0, 16, 4) + "," + entry("b", 12, 28, 4) + "}", "share bytes"},
      {"one inside another", "{" + entry("a", 0, 32, 8) + "," + entry("b", 8, 16, 2) + "}", "share bytes"},
      {"a repeated name", "{" + entry("a", 0, 16, 4) + "," + entry("a", 16, 32, 4) + "}", "names the tensor a twice"},
      {"a repeated name in between",
       "{" + entry("w", 0, 8, 2) + "," + entry("x", 8, 16, 2) + "," + entry("w", 16, 24, 2) + "}", "w twice"},
  };
  for (const Case& c : cases) {
    const auto path = dir / "model.safetensors";
    test::write_file(path, safetensors_bytes(c.header, 32));
    std::string error;
    const auto file = SafetensorsFile::open(path, &error);
    if (c.reason.empty()) {
      EXPECT_TRUE(file) << c.name << ": " << error;
    } else {
      EXPECT_FALSE(file) << c.name << " was read";
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
  }
}

// Names that repeat only inside the metadata or a tensor's entry are no harm.
TEST(Safetensors, NamesRepeatedBelowTheTopLevelStillRead) {
  test::TempDir dir;
  const std::string header = "{\"__metadata__\":{\"format\":\"pt\"}," + entry("format", 0, 16, 4) + "}";
  test::write_file(dir / "model.safetensors", safetensors_bytes(header, 16));
  std::string error;
  const auto file = SafetensorsFile::open(dir / "model.safetensors", &error);
  ASSERT_TRUE(file) << error;
  EXPECT_NE(file->find("format"), nullptr);
  EXPECT_EQ(file->metadata().at("format"), "pt");
}

}  // namespace
}  // namespace vantrel::models
