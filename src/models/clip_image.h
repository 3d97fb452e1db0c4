#pragma once

// CLIP's image preparation without the tensor runtime: the shorter side
// resized to the model's input size with the bicubic filter of common image
// libraries (8-bit passes, horizontal first), a centre crop, and CLIP's
// per-channel mean and deviation. The same 8-bit resize, bilinear, prepares
// the ResNet features' input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel::models {

// An 8-bit image: 3 interleaved channels, `stride` bytes from one row to the
// next (0 for tightly packed rows).
struct ClipImageView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  bool bgr = false;  // blue-green-red order, as video decoders give frames
};

// Tightly packed RGB, width × height × 3.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Resize to exactly width × height with the 8-bit bicubic or bilinear
// filter (antialiased when shrinking); the image comes back unchanged when
// it already has that size.
RgbImage resize_bicubic(const RgbImage& image, int width, int height);
RgbImage resize_bilinear(const RgbImage& image, int width, int height);

// The network's input for one image: 3 × size × size floats, channel-major.
// Absent for an empty or malformed image.
std::optional<std::vector<float>> clip_preprocess(const ClipImageView& image, int size);

}  // namespace vantrel::models
