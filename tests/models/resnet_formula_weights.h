/*
 * Builds a ResNet-18 state dict in which every float is computed from the tensor's name and the
 * element's index, and writes it as a safetensors file. It also builds test images whose pixels
 * are integer formulas of their position. formula_resnet18 takes the names and shapes from
 * models::resnet18_tensor_shapes and fills each one with formula_tensor. formula_tensor draws one
 * value in [−1, 1) per element from signed_unit, seeded by fnv1a of the name, and scales it by the
 * tensor's kind. write_safetensors lays out the tensors' bytes in the vector's order.
 */
#pragma once

// A ResNet-18 whose every value comes from a formula (a 32-bit hash of the
// tensor name and the element index): the golden features were computed
// with the same values in torchvision, and 45 MB of random weights need not
// be stored. tests/golden/resnet18-random/README.md gives the same formula.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/resnet_features.h"

namespace vantrel::test {

// values holds one float per element, so its size is the product of shape.
struct FormulaTensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// Each byte is XORed in and then multiplied, wrapping modulo 2^32. Equal names give equal seeds,
// and no other state is involved.
inline uint32_t fnv1a(const std::string& s) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : s) h = (h ^ c) * 0x01000193u;
  return h;
}

// Xor-shifts and multiplies, so each output bit depends on every input bit. Nearby indices
// therefore give unrelated values.
inline uint32_t lowbias32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  return x ^ (x >> 16);
}

// (2u − 1) in [−1, 1), exact in float32.
inline float signed_unit(uint32_t seed, uint64_t k) {
  // The index is mixed with the name's seed, and the top 24 bits are kept, so m is in [0, 2^24).
  const uint32_t m = lowbias32(static_cast<uint32_t>(k * 0x9E3779B1ull) ^ seed) >> 8;
  // Subtracting 2^23 and scaling by 2^−23 maps m = 0 to −1 and m = 2^24−1 to 1−2^−23. Every such
  // integer fits a float exactly.
  return static_cast<float>(static_cast<int64_t>(m) - (int64_t{1} << 23)) * 0x1p-23f;
}

inline FormulaTensor formula_tensor(const std::string& name, const std::vector<int64_t>& shape) {
  FormulaTensor t{name, shape, {}};
  // fan_in is the product of every dimension after the first. For a conv weight [64,3,7,7] it is
  // 147, giving a bound of √(6/147) ≈ 0.202.
  int64_t n = 1, fan_in = 1;
  for (int64_t d : shape) n *= d;
  for (std::size_t i = 1; i < shape.size(); ++i) fan_in *= shape[i];
  // A 1-D tensor has no later dimensions, so its own length is the fan-in.
  if (shape.size() == 1) fan_in = shape[0];
  const uint32_t seed = fnv1a(name);
  // With no '.', rfind gives npos, and npos+1 wraps to 0, so the leaf is the whole name.
  const std::string leaf = name.substr(name.rfind('.') + 1);
  const bool bn = name.find("bn") != std::string::npos || name.find("downsample.1") != std::string::npos;
  const float bound = static_cast<float>(std::sqrt(6.0 / static_cast<double>(fan_in)));
  t.values.resize(static_cast<std::size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    const float s = signed_unit(seed, static_cast<uint64_t>(k));
    float v = 0;
    // Conv and linear weights land in [−bound, bound). BN weights land in [0.5, 1), BN biases and
    // means in [−0.1, 0.1), and every other BN leaf in [0.5, 1.5).
    if (!bn) v = s * bound;
    else if (leaf == "weight") v = 0.75f + s * 0.25f;
    else if (leaf == "bias" || leaf == "running_mean") v = s * 0.1f;
    else v = 1.0f + s * 0.5f;  // running_var
    t.values[static_cast<std::size_t>(k)] = v;
  }
  return t;
}

inline std::vector<FormulaTensor> formula_resnet18() {
  std::vector<FormulaTensor> out;
  // A value depends only on its name and index, so the tensors' order changes the file layout but
  // never a value.
  for (const auto& [name, shape] : models::resnet18_tensor_shapes()) out.push_back(formula_tensor(name, shape));
  return out;
}

// A safetensors file of float32 tensors.
inline void write_safetensors(const std::filesystem::path& path, const std::vector<FormulaTensor>& tensors) {
  Json header = Json::object();
  // data_offsets are byte ranges from the start of the data section, accumulated in write order.
  // Tensors of 4 and 2 floats get [0,16] and [16,24].
  std::size_t offset = 0;
  for (const auto& t : tensors) {
    const std::size_t bytes = t.values.size() * sizeof(float);
    header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  while (text.size() % 8) text += ' ';
  std::ofstream out(path, std::ios::binary);
  const uint64_t n = text.size();
  // The header length goes first as 8 raw bytes of the host's uint64, followed by the text and
  // then each tensor's floats in the same order as the offsets.
  out.write(reinterpret_cast<const char*>(&n), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  for (const auto& t : tensors)
    out.write(reinterpret_cast<const char*>(t.values.data()), static_cast<std::streamsize>(t.values.size() * sizeof(float)));
}

// The test images: integer formulas over pixel positions, 3 channels in
// blue-green-red order, or one grey channel for "grey".
inline std::vector<uint8_t> formula_image(const std::string& kind, int w, int h) {
  const bool grey = kind == "grey";
  // Pixels are row-major with interleaved channels: 3 bytes per pixel, or 1 for "grey".
  std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * (grey ? 1 : 3));
  // Returns a reference into px, so the branches below assign in place.
  auto at = [&](int x, int y, int c) -> uint8_t& { return px[(static_cast<std::size_t>(y) * w + x) * (grey ? 1 : 3) + c]; };
  // The coordinates are int64 so that products such as x*y and squared distances cannot overflow
  // int.
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      int64_t b = 0, g = 0, r = 0;
      if (kind == "rings") {
        b = (x + 2 * y) % 256;
        g = (x * y / 7) % 256;
        // Red is the squared distance from the centre divided by 64. On a 64×64 image, (0,0) gives
        // (32²+32²)/64 = 32.
        r = (((x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2)) / 64) % 256;
      } else if (kind == "checker") {
        // Squares 6 pixels wide alternate c between 0 and 1. Blue is 20 or 220 and green is 190 or
        // 40 on the opposite phase.
        const int64_t c = (x / 6 + y / 6) % 2;
        b = 20 + 200 * c;
        g = 40 + 150 * (1 - c);
        // Red ramps from 0 at the left to 255 at the right. max(w−1, 1) keeps a one-pixel-wide
        // image from dividing by zero.
        r = (x * 255) / std::max(w - 1, 1);
      } else if (kind == "noise") {
        b = (x * x + 3 * y) % 251;
        g = (7 * x + y * y) % 241;
        r = (x * y + 11 * x + 5 * y) % 239;
      } else {
        // Any kind not named above writes only channel 0 of each pixel and skips the colour
        // stores.
        at(static_cast<int>(x), static_cast<int>(y), 0) = static_cast<uint8_t>((x * 3 + y * 5) % 256);
        continue;
      }
      at(static_cast<int>(x), static_cast<int>(y), 0) = static_cast<uint8_t>(b);
      at(static_cast<int>(x), static_cast<int>(y), 1) = static_cast<uint8_t>(g);
      at(static_cast<int>(x), static_cast<int>(y), 2) = static_cast<uint8_t>(r);
    }
  return px;
}

}  // namespace vantrel::test
