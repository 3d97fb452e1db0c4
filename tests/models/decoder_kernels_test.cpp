/*
 * Checks the decoder's numeric kernels against double-precision references computed in the test:
 * matrix-vector products with float32 and bfloat16 weights, attention with float32 and bfloat16
 * keys and values, GELU and layer norm. The parameterized suite runs each case twice, once with
 * force_portable(false) and once with it true. The native run is skipped where native_kernels()
 * reports none, and TearDown switches portable mode off again. bfloat16 conversion is checked on
 * its own for round-to-nearest-even, exact round trips and NaN.
 */
#include "models/decoder_kernels.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

namespace vantrel::models::kernels {
namespace {

// Normal values with mean 0 and standard deviation scale; a fixed seed makes each input identical
// across runs and between the two kernel modes.
std::vector<float> random_values(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = normal(rng);
  return v;
}

// Rounds with the library's own to_bf16, so the references use exactly the weights the kernels
// see.
std::vector<uint16_t> to_bf16(const std::vector<float>& v) {
  std::vector<uint16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = kernels::to_bf16(v[i]);
  return out;
}

// Runs each case with the AVX-512 kernels (where the CPU has them) and with
// the portable ones.
class DecoderKernels : public ::testing::TestWithParam<bool> {
 protected:
  // Parameter false asks for the native kernels and is skipped where native_kernels() is false;
  // true forces the portable ones.
  void SetUp() override {
    if (!GetParam() && !native_kernels()) GTEST_SKIP() << "no AVX-512 on this CPU";
    force_portable(GetParam());
  }
  void TearDown() override { force_portable(false); }
};

struct Shape {
  int out, in, rows;
};
// Widths off the vector lengths, output counts off the blocks of four, and
// a matrix large enough to be split among threads.
const Shape kShapes[] = {{1, 1, 1}, {7, 13, 1}, {5, 33, 3}, {64, 64, 5}, {130, 100, 2}, {1030, 384, 5}, {300, 1536, 1}};

TEST_P(DecoderKernels, MatrixVectorProductsMatchADoubleReference) {
  for (const Shape& s : kShapes) {
    for (const bool accumulate : {false, true}) {
      // Seeds 1 to 4 give weights out×in, activations rows×in, one bias per output and a starting
      // y of rows×out, all row-major; accumulate mode adds onto that start.
      const auto w = random_values(static_cast<std::size_t>(s.out) * s.in, 1);
      const auto x = random_values(static_cast<std::size_t>(s.rows) * s.in, 2);
      const auto bias = random_values(s.out, 3);
      const auto start = random_values(static_cast<std::size_t>(s.rows) * s.out, 4);
      const auto wb = to_bf16(w);
      std::vector<float> y32 = start, y16 = start;
      // Two threads only for the kernel calls; the count is back to one before the references run.
      omp_set_num_threads(2);
      matvec(w.data(), bias.data(), s.out, s.in, x.data(), s.rows, y32.data(), accumulate);
      matvec(wb.data(), bias.data(), s.out, s.in, x.data(), s.rows, y16.data(), accumulate);
      omp_set_num_threads(1);
      for (int r = 0; r < s.rows; ++r)
        for (int o = 0; o < s.out; ++o) {
          // The bfloat16 reference sums the rounded weights, so converting the weights is not
          // counted as error.
          double exact = bias[o], exact16 = bias[o], magnitude = 0;
          for (int i = 0; i < s.in; ++i) {
            const double xi = x[static_cast<std::size_t>(r) * s.in + i];
            exact += w[static_cast<std::size_t>(o) * s.in + i] * xi;
            exact16 += from_bf16(wb[static_cast<std::size_t>(o) * s.in + i]) * xi;
            magnitude += std::abs(w[static_cast<std::size_t>(o) * s.in + i] * xi);
          }
          const std::size_t k = static_cast<std::size_t>(r) * s.out + o;
          if (accumulate) exact += start[k], exact16 += start[k];
          // float32 sums: a few ulp of the summed magnitudes; bfloat16
          // activations: half an ulp of bfloat16 (2^-9) of each product.
          EXPECT_NEAR(y32[k], exact, 1e-6 * (magnitude + 1)) << s.out << "x" << s.in << " row " << r << " out " << o;
          EXPECT_NEAR(y16[k], exact16, 4e-3 * magnitude + 1e-5) << s.out << "x" << s.in << " row " << r;
        }
    }
  }
}

TEST_P(DecoderKernels, AttentionMatchesADoubleReference) {
  struct Case {
    int rows, len, dim, stride;
  };
  for (const Case& c : {Case{1, 1, 64, 64}, Case{1, 7, 32, 96}, Case{5, 1500, 64, 768}, Case{3, 37, 20, 20},
                        // several rows with key counts off the blocks of four keys
                        Case{5, 37, 64, 64}, Case{4, 3, 64, 64}}) {
    // Queries are drawn at half scale. In some cases the shared row stride is wider than dim, and
    // the output starts filled with 9 so any write past dim shows.
    const auto q = random_values(static_cast<std::size_t>(c.rows) * c.stride, 5, 0.5f);
    const auto k = random_values(static_cast<std::size_t>(c.len) * c.stride, 6);
    const auto v = random_values(static_cast<std::size_t>(c.len) * c.stride, 7);
    const auto kb = to_bf16(k), vb = to_bf16(v);
    std::vector<float> scores(static_cast<std::size_t>(c.rows) * c.len);
    std::vector<float> o32(static_cast<std::size_t>(c.rows) * c.stride, 9.0f), o16 = o32;
    attend(q.data(), c.stride, c.rows, k.data(), v.data(), c.stride, c.len, c.dim, scores.data(), o32.data(), c.stride);
    attend(q.data(), c.stride, c.rows, kb.data(), vb.data(), c.stride, c.len, c.dim, scores.data(), o16.data(),
           c.stride);
    for (const bool bf16 : {false, true}) {
      for (int r = 0; r < c.rows; ++r) {
        std::vector<double> s(c.len);
        // The reference softmax uses the raw dot products with no scaling and subtracts the row
        // maximum before exp. The bfloat16 pass rounds keys and values through to_bf16, so both
        // modes share the 2e-5 tolerance.
        double m = -INFINITY, sum = 0;
        for (int j = 0; j < c.len; ++j) {
          for (int d = 0; d < c.dim; ++d) {
            const float kv = k[static_cast<std::size_t>(j) * c.stride + d];
            s[j] += q[static_cast<std::size_t>(r) * c.stride + d] * (bf16 ? from_bf16(kernels::to_bf16(kv)) : kv);
          }
          m = std::max(m, s[j]);
        }
        for (double& x : s) sum += (x = std::exp(x - m));
        for (int d = 0; d < c.dim; ++d) {
          double expected = 0;
          for (int j = 0; j < c.len; ++j) {
            const float vv = v[static_cast<std::size_t>(j) * c.stride + d];
            expected += s[j] / sum * (bf16 ? from_bf16(kernels::to_bf16(vv)) : vv);
          }
          const auto& out = bf16 ? o16 : o32;
          EXPECT_NEAR(out[static_cast<std::size_t>(r) * c.stride + d], expected, 2e-5)
              << "rows " << c.rows << " len " << c.len << " bf16 " << bf16;
        }
        // Values past `dim` in the output rows are left alone.
        if (c.stride > c.dim) {
          EXPECT_EQ((bf16 ? o16 : o32)[static_cast<std::size_t>(r) * c.stride + c.dim], 9.0f);
        }
      }
    }
  }
}

// Whole vector chunks and a tail, across the range where GELU bends.
TEST_P(DecoderKernels, GeluMatchesTheErfForm) {
  std::vector<float> x;
  // 41 values from -10 to 10 in steps of 0.5; the tolerance is relative once |expected| exceeds 1
  // and an absolute 1e-6 below that.
  for (int i = 0; i <= 40; ++i) x.push_back(-10.0f + 0.5f * static_cast<float>(i));
  std::vector<float> g = x;
  gelu(g.data(), g.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double expected = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
    EXPECT_NEAR(g[i], expected, 1e-6 * std::max(1.0, std::abs(expected))) << "x " << x[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DecoderKernels, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Native"; });

TEST(DecoderKernelsBFloat16, RoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t out;
  };
  // bfloat16 keeps 7 fraction bits, so near 1 a step is 2/256. 1 + 1/256 is exactly halfway and
  // stays at 1; 1 + 3/256 is halfway between 1 + 2/256 and 1 + 4/256 and goes up to the even one;
  // 1 + 1.5/256 is nearer 1 + 2/256.
  for (const Case& c : {Case{1.0f, 0x3f80}, Case{-2.0f, 0xc000}, Case{1.00390625f, 0x3f80},  // tie, even stays
                        Case{1.01171875f, 0x3f82},                                             // tie, odd rounds up
                        Case{1.0f + 1.5f / 256, 0x3f81}, Case{INFINITY, 0x7f80}}) {
    EXPECT_EQ(kernels::to_bf16(c.in), c.out) << c.in;
    EXPECT_EQ(kernels::to_bf16(from_bf16(c.out)), c.out);
  }
  EXPECT_TRUE(std::isnan(from_bf16(kernels::to_bf16(NAN))));
}

TEST(DecoderKernelsCpu, PortableModeReportsNoNativeBFloat16) {
  // Forcing portable mode must make both CPU queries report false; the flag is reset afterwards
  // for later tests.
  force_portable(true);
  EXPECT_FALSE(cpu_has_native_bf16());
  EXPECT_FALSE(native_kernels());
  force_portable(false);
}

TEST(DecoderKernelsElementwise, LayerNormAndGelu) {
  const std::vector<float> x = {1, 2, 3, 4, -1, 0, 1, 2};
  const std::vector<float> gain = {1, 2, 1, 1}, bias = {0, 0, 1, 0};
  std::vector<float> out(8);
  layer_norm(x.data(), 2, 4, gain.data(), bias.data(), out.data());
  // Both rows have deviations -1.5, -0.5, 0.5, 1.5 around their means 2.5 and 0.5, so variance
  // 1.25 and the same normalised row. Gain 2 doubles the second value and bias 1 shifts the third.
  const double inv = 1.0 / std::sqrt(1.25 + 1e-5);
  const double expected[] = {-1.5 * inv, -1.0 * inv, 1 + 0.5 * inv, 1.5 * inv};
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[r * 4 + i], expected[i], 1e-6);
  std::vector<float> g = {-3.0f, 0.0f, 1.0f};
  gelu(g.data(), g.size());
  // GELU at -3 is slightly negative, at 0 exactly zero, and at 1 equals the normal distribution
  // function at 1.
  EXPECT_NEAR(g[0], -0.0040496, 1e-6);
  EXPECT_EQ(g[1], 0.0f);
  EXPECT_NEAR(g[2], 0.8413447, 1e-6);
}

}  // namespace
}  // namespace vantrel::models::kernels
