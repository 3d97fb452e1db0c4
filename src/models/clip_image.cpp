/*
 * Turns a caller's 8-bit image into CLIP's network input and provides the fixed-point resampler it
 * uses. clip_preprocess copies the view into packed RGB with to_rgb, resizes it so the shorter
 * side equals `size` with resize_bicubic, crops the centre square and normalises each channel into
 * a channel-major float array. resize_8bit builds per-pixel weight tables with `coefficients`,
 * runs the horizontal pass and then the vertical pass, and rounds to bytes after each pass with
 * clip8. kPrecisionBits sets the fixed-point scale that the weight tables and clip8 share.
 */
#include "models/clip_image.h"

#include <algorithm>
#include <cmath>

namespace vantrel::models {

namespace {

// Number of fractional bits in the integer weights, 22. A weight of 0.25 is stored as 0.25 ×
// 4194304 = 1048576.
constexpr int kPrecisionBits = 32 - 8 - 2;

// Cubic kernel with a = -0.5. It is 1 at 0, 0 at 1 and at 2, and 0 beyond 2, which matches
// kBicubic's support of 2.
double bicubic(double x) {
  constexpr double a = -0.5;
  if (x < 0.0) x = -x;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}

// Triangle kernel: 1 at 0, falling linearly to 0 at distance 1.
double bilinear(double x) {
  if (x < 0.0) x = -x;
  return x < 1.0 ? 1.0 - x : 0.0;
}

// A kernel together with its radius in input pixels, before any widening for shrinking.
struct Filter {
  double (*kernel)(double);
  double support;  // at scale 1
};

constexpr Filter kBicubic{bicubic, 2.0};
constexpr Filter kBilinear{bilinear, 1.0};

// Weight table for one axis. ksize is the row stride of `weights`, and only the first count[i]
// entries of row i are used.
struct Coefficients {
  int ksize = 0;
  std::vector<int> first, count;  // per output pixel
  std::vector<int32_t> weights;   // out × ksize, fixed point
};

// Per output pixel: the input span and the filter weights over it, the
// filter widened by the scale when shrinking.
Coefficients coefficients(const Filter& filter, int in_size, int out_size) {
  // When shrinking, the kernel is stretched by the scale so that every input pixel contributes.
  // Shrinking 4 → 2 with bilinear gives scale 2, support 2 and ksize 5.
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter.support * filter_scale;
  Coefficients c;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.weights.assign(static_cast<std::size_t>(out_size) * c.ksize, 0);
  std::vector<double> k(c.ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    const double ss = 1.0 / filter_scale;
    // The casts truncate toward zero. For that 4 → 2 case, output 0 has centre 1.0, so xmin =
    // int(-0.5) = 0 and xmax = int(3.5) = 3.
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    // Same case: the taps at offsets -0.25, 0.25 and 0.75 give kernel values 0.75, 0.75 and 0.25.
    // Their sum is 1.75, so the normalised weights are 0.43, 0.43 and 0.14.
    for (int x = 0; x < xmax; ++x) {
      k[x] = filter.kernel((x + xmin - center + 0.5) * ss);
      ww += k[x];
    }
    for (int x = 0; x < xmax; ++x) {
      // The division by the sum makes the weights add up to 1. A zero sum keeps the raw values to
      // avoid dividing by zero.
      const double w = ww != 0.0 ? k[x] / ww : k[x];
      c.weights[static_cast<std::size_t>(xx) * c.ksize + x] =
          w < 0 ? static_cast<int32_t>(-0.5 + w * (1 << kPrecisionBits))
                : static_cast<int32_t>(0.5 + w * (1 << kPrecisionBits));
    }
    c.first[xx] = xmin;
    c.count[xx] = xmax;
  }
  return c;
}

// Drops the fractional bits and clamps the result to 0..255. Negative cubic lobes can push a sum
// below 0 or above 255.
uint8_t clip8(int32_t v) {
  const int32_t s = v >> kPrecisionBits;
  return static_cast<uint8_t>(std::clamp(s, 0, 255));
}

// Horizontal pass first, each pass rounded to 8 bits, as the imaging
// library does: rounding between the passes is part of the result.
RgbImage resize_8bit(const Filter& filter, const RgbImage& image, int width, int height) {
  // Returns a copy when no resize is needed, so the caller always owns the result.
  if (image.width == width && image.height == height) return image;
  constexpr int32_t kHalf = 1 << (kPrecisionBits - 1);
  RgbImage horizontal;
  const RgbImage* current = &image;
  if (width != image.width) {
    const Coefficients c = coefficients(filter, image.width, width);
    horizontal = {width, image.height, std::vector<uint8_t>(static_cast<std::size_t>(width) * image.height * 3)};
    for (int y = 0; y < image.height; ++y) {
      const uint8_t* row = &image.pixels[static_cast<std::size_t>(y) * image.width * 3];
      uint8_t* dst = &horizontal.pixels[static_cast<std::size_t>(y) * width * 3];
      for (int x = 0; x < width; ++x) {
        const int32_t* k = &c.weights[static_cast<std::size_t>(x) * c.ksize];
        const uint8_t* p = row + static_cast<std::size_t>(c.first[x]) * 3;
        // Every sum starts at half a unit, so the shift in clip8 rounds to nearest instead of
        // truncating.
        int32_t s0 = kHalf, s1 = kHalf, s2 = kHalf;
        for (int i = 0; i < c.count[x]; ++i) {
          s0 += p[i * 3] * k[i];
          s1 += p[i * 3 + 1] * k[i];
          s2 += p[i * 3 + 2] * k[i];
        }
        dst[x * 3] = clip8(s0);
        dst[x * 3 + 1] = clip8(s1);
        dst[x * 3 + 2] = clip8(s2);
      }
    }
    current = &horizontal;
  }
  // Reached only when the horizontal pass ran, because equal widths and equal heights already
  // returned at the top.
  if (height == current->height) return horizontal;
  const Coefficients c = coefficients(filter, current->height, height);
  const std::size_t row = static_cast<std::size_t>(current->width) * 3;
  RgbImage out{current->width, height, std::vector<uint8_t>(row * height)};
  std::vector<int32_t> sums(row);
  for (int y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), kHalf);
    const int32_t* k = &c.weights[static_cast<std::size_t>(y) * c.ksize];
    for (int i = 0; i < c.count[y]; ++i) {
      const uint8_t* src = &current->pixels[static_cast<std::size_t>(c.first[y] + i) * row];
      // Each source row contributes to the whole output row at once, with one weight per row.
      for (std::size_t j = 0; j < row; ++j) sums[j] += src[j] * k[i];
    }
    uint8_t* dst = &out.pixels[static_cast<std::size_t>(y) * row];
    for (std::size_t j = 0; j < row; ++j) dst[j] = clip8(sums[j]);
  }
  return out;
}

}  // namespace

RgbImage resize_bicubic(const RgbImage& image, int width, int height) {
  return resize_8bit(kBicubic, image, width, height);
}

RgbImage resize_bilinear(const RgbImage& image, int width, int height) {
  return resize_8bit(kBilinear, image, width, height);
}

namespace {

// Copies the view row by row into packed RGB. Absent when there is no data, the width or height is
// not positive, or a nonzero stride is shorter than a row.
std::optional<RgbImage> to_rgb(const ClipImageView& image) {
  if (!image.data || image.width <= 0 || image.height <= 0) return std::nullopt;
  const std::size_t row = static_cast<std::size_t>(image.width) * 3;
  const std::size_t stride = image.stride == 0 ? row : image.stride;
  if (stride < row) return std::nullopt;
  RgbImage rgb{image.width, image.height, std::vector<uint8_t>(row * image.height)};
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* src = image.data + static_cast<std::size_t>(y) * stride;
    uint8_t* dst = rgb.pixels.data() + static_cast<std::size_t>(y) * row;
    for (int x = 0; x < image.width; ++x) {
      // For BGR input the first and third bytes of each pixel swap places. Green stays where it
      // is.
      dst[x * 3 + 0] = src[x * 3 + (image.bgr ? 2 : 0)];
      dst[x * 3 + 1] = src[x * 3 + 1];
      dst[x * 3 + 2] = src[x * 3 + (image.bgr ? 0 : 2)];
    }
  }
  return rgb;
}

}  // namespace

std::optional<std::vector<float>> clip_preprocess(const ClipImageView& image, int size) {
  if (size <= 0) return std::nullopt;
  const std::optional<RgbImage> converted = to_rgb(image);
  if (!converted) return std::nullopt;
  const RgbImage& rgb = *converted;
  // The shorter side becomes `size`, the longer keeps the aspect (truncated).
  int w = size, h = size;
  if (image.width <= image.height)
    h = static_cast<int>(static_cast<double>(size) * image.height / image.width);
  else
    w = static_cast<int>(static_cast<double>(size) * image.width / image.height);
  // When the shorter side already equals `size`, the resize is skipped and the pixels stay
  // untouched.
  if (std::min(image.width, image.height) == size) {
    w = image.width;
    h = image.height;
  }
  const RgbImage resized = resize_bicubic(rgb, w, h);
  // Centre crop; halves round to even.
  const int top = static_cast<int>(std::nearbyint((resized.height - size) / 2.0));
  const int left = static_cast<int>(std::nearbyint((resized.width - size) / 2.0));
  static constexpr float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
  static constexpr float deviation[3] = {0.26862954f, 0.26130258f, 0.27577711f};
  std::vector<float> out(static_cast<std::size_t>(3) * size * size);
  for (int ch = 0; ch < 3; ++ch)
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const uint8_t v =
            resized.pixels[(static_cast<std::size_t>(y + top) * resized.width + (x + left)) * 3 + ch];
        // Each channel is scaled to 0..1, then the channel's mean is subtracted and the result is
        // divided by its deviation. The output index is (channel, row, column), channel-major.
        out[(static_cast<std::size_t>(ch) * size + y) * size + x] = (v / 255.0f - mean[ch]) / deviation[ch];
      }
  return out;
}

}  // namespace vantrel::models
