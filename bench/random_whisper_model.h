// Whisper model folders with random weights for the benchmarks: the tensor
// names and shapes of a model of given dimensions, and the safetensors file
// that holds them in half precision.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantrel::bench {

struct TensorShape {
  std::string name;
  std::vector<int64_t> shape;
  int64_t count() const {
    int64_t n = 1;
    for (auto s : shape) n *= s;
    return n;
  }
};

inline uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const int exponent = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = x & 0x7fffff;
  if (exponent <= 0) return static_cast<uint16_t>(sign);
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00);
  mantissa += 0x1000;  // round to nearest
  if (mantissa & 0x800000) return static_cast<uint16_t>(sign | ((exponent + 1) << 10));
  return static_cast<uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
}

// Every tensor of a model with the given width and layers (the decoder's
// own count when given, as in large-v3-turbo) and mel bands, in the Hugging
// Face layout.
inline std::vector<TensorShape> whisper_tensor_shapes(int d, int layers, int vocab, int decoder_layers = -1,
                                                      int mels = 80) {
  if (decoder_layers < 0) decoder_layers = layers;
  std::vector<TensorShape> shapes;
  auto add = [&](const std::string& n, std::vector<int64_t> shape) { shapes.push_back({n, std::move(shape)}); };
  auto linear = [&](const std::string& p, int64_t out, int64_t in, bool bias) {
    add(p + ".weight", {out, in});
    if (bias) add(p + ".bias", {out});
  };
  auto norm = [&](const std::string& p) {
    add(p + ".weight", {d});
    add(p + ".bias", {d});
  };
  add("model.encoder.conv1.weight", {d, mels, 3});
  add("model.encoder.conv1.bias", {d});
  add("model.encoder.conv2.weight", {d, d, 3});
  add("model.encoder.conv2.bias", {d});
  for (const std::string part : {"encoder", "decoder"})
    for (int i = 0; i < (part == std::string("encoder") ? layers : decoder_layers); ++i) {
      const std::string p = "model." + part + ".layers." + std::to_string(i);
      norm(p + ".self_attn_layer_norm");
      linear(p + ".self_attn.q_proj", d, d, true);
      linear(p + ".self_attn.k_proj", d, d, false);
      linear(p + ".self_attn.v_proj", d, d, true);
      linear(p + ".self_attn.out_proj", d, d, true);
      if (part == "decoder") {
        norm(p + ".encoder_attn_layer_norm");
        linear(p + ".encoder_attn.q_proj", d, d, true);
        linear(p + ".encoder_attn.k_proj", d, d, false);
        linear(p + ".encoder_attn.v_proj", d, d, true);
        linear(p + ".encoder_attn.out_proj", d, d, true);
      }
      norm(p + ".final_layer_norm");
      linear(p + ".fc1", 4 * d, d, true);
      linear(p + ".fc2", d, 4 * d, true);
    }
  norm("model.encoder.layer_norm");
  norm("model.decoder.layer_norm");
  add("model.decoder.embed_tokens.weight", {vocab, d});
  add("model.decoder.embed_positions.weight", {448, d});
  return shapes;
}

// Writes `file` (through a temporary file) with the tensors in half
// precision; `values` fills each tensor's half-precision words.
inline void write_f16_safetensors(const std::filesystem::path& file, const std::vector<TensorShape>& shapes,
                                  const std::function<void(const TensorShape&, std::vector<uint16_t>&)>& values) {
  Json header = Json::object();
  int64_t offset = 0;
  for (const auto& t : shapes) {
    header[t.name] = {{"dtype", "F16"}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.count() * 2}}};
    offset += t.count() * 2;
  }
  std::string h = header.dump();
  while (h.size() % 8) h += ' ';
  const std::filesystem::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary);
    const uint64_t len = h.size();
    out.write(reinterpret_cast<const char*>(&len), 8);
    out << h;
    std::vector<uint16_t> data;
    for (const auto& t : shapes) {
      data.assign(static_cast<std::size_t>(t.count()), 0);
      values(t, data);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 2));
    }
  }
  std::filesystem::rename(temp, file);
}

}  // namespace vantrel::bench
