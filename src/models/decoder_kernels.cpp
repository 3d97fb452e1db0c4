/*
 * Supplies the dense-layer products, attention, softmax sums, layer norm and GELU for float32 or
 * bfloat16 (uint16_t) data. Each public entry runs an AVX-512 kernel when the CPU has it and
 * force_portable is off, and a plain C++ loop otherwise. cpu() probes the processor once, and
 * g_portable is read on every dispatch, so a switch takes effect with the next call. matvec
 * spreads its outputs over OpenMP threads through split_outputs. The bfloat16 dot-product path
 * converts the input rows to bfloat16 once, before the split, and every thread reads that shared
 * copy. Attention computes scores, then a softmax left unnormalised until the end, then the
 * weighted sum of values.
 */
#include "models/decoder_kernels.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 reduction intrinsics trip this warning inside its own header.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#define VANTREL_X86 1
#endif

namespace vantrel::models::kernels {

namespace {

// When set, every dispatch below takes the portable loops and cpu_has_native_bf16 reports false.
// Relaxed ordering is enough because only the flag itself is read.
std::atomic<bool> g_portable{false};

// Matches a whole word on the first "flags" line of /proc/cpuinfo by padding both sides with
// blanks, so "avx512f" cannot match inside a longer flag. When the file cannot be read, the answer
// is false.
bool cpu_flag(const char* flag) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("flags", 0) == 0) return (line + " ").find(std::string(" ") + flag + " ") != std::string::npos;
  return false;
}

struct Cpu {
  bool avx512 = false;  // F, BW, VL: masked 16-bit loads
  bool avx512_bf16 = false;
  bool amx_bf16 = false;
};

const Cpu& cpu() {
  // The probe runs once, on first use, behind a function-local static; later calls return the same
  // result.
  static const Cpu c = [] {
    Cpu c;
#ifdef VANTREL_X86
    __builtin_cpu_init();
    // The masked 16-bit loads and the FMA in the kernels need all four features together; lacking
    // any one of them means no AVX-512 path.
    c.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma");
    c.avx512_bf16 = c.avx512 && __builtin_cpu_supports("avx512bf16");
#endif
    // The AMX probe reads /proc/cpuinfo and is outside the x86 block. It only affects
    // cpu_has_native_bf16, because no kernel here uses AMX.
    c.amx_bf16 = cpu_flag("amx_bf16");
    return c;
  }();
  return c;
}

// Both checks read the portable flag first, so forcing portable code overrides what the CPU
// offers.
bool use_avx512() { return !g_portable.load(std::memory_order_relaxed) && cpu().avx512; }
bool use_dpbf16() { return !g_portable.load(std::memory_order_relaxed) && cpu().avx512_bf16; }

// Below this many weights a second thread costs more to wake than it saves.
constexpr std::size_t kParallelWeights = std::size_t{1} << 16;

// Runs body(begin, end) over [0, out) split in blocks of 4 outputs among the
// calling thread's OpenMP threads.
template <class Body>
void split_outputs(int out, std::size_t weights, Body&& body) {
  // Inside an existing parallel region, this work stays on one thread instead of opening a nested
  // team.
  const int threads = omp_in_parallel() ? 1 : omp_get_max_threads();
  if (threads <= 1 || weights < kParallelWeights) {
    body(0, out);
    return;
  }
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num(), n = omp_get_num_threads();
    // Outputs are handed out in whole blocks of four, so every range except the last starts at a
    // multiple of 4. For example, with out = 10 and 4 threads there are 3 blocks: thread 0 gets
    // nothing, and the others get [0,4), [4,8) and [8,10).
    const int blocks = (out + 3) / 4;
    const int b0 = static_cast<int>(static_cast<long long>(blocks) * t / n);
    const int b1 = static_cast<int>(static_cast<long long>(blocks) * (t + 1) / n);
    if (b1 > b0) body(b0 * 4, std::min(out, b1 * 4));
  }
}

// ---- portable kernels: several partial sums so the compiler can vectorise

template <class W>
inline float weight(const W* w, int i) {
  // bfloat16 weights are widened through from_bf16 element by element; float weights are read as
  // they are.
  if constexpr (std::is_same_v<W, float>) return w[i];
  else return from_bf16(w[i]);
}

// Eight independent sums remove the serial dependence between additions; elements past the last
// multiple of 8 go to t.
template <class W>
float dot_portable(const W* w, const float* x, int n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += weight(w, i + k) * x[i + k];
  float t = 0;
  for (; i < n; ++i) t += weight(w, i) * x[i];
  // The partial sums are combined in a fixed pairwise order, so the result does not depend on the
  // number of threads.
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7])) + t;
}

// w is out × in row-major, x is rows × in and y is rows × out; only outputs [o0, o1) are written.
// bias may be null. With accumulate set, the product is added to y instead of replacing it.
template <class W>
void matvec_portable(const W* w, const float* bias, int in, const float* x, int rows, float* y, int out, int o0,
                     int o1, bool accumulate) {
  for (int o = o0; o < o1; ++o) {
    const W* wo = w + static_cast<std::size_t>(o) * in;
    for (int r = 0; r < rows; ++r) {
      float& dst = y[static_cast<std::size_t>(r) * out + o];
      const float v = dot_portable(wo, x + static_cast<std::size_t>(r) * in, in) + (bias ? bias[o] : 0.0f);
      dst = accumulate ? dst + v : v;
    }
  }
}

// Each of the rows queries sits q_stride floats apart, and key and value j sit at j × kv_stride.
// scores must hold rows × len floats and is overwritten. Each output row sits out_stride apart and
// gets dim values.
template <class W>
void attend_portable(const float* q, int q_stride, int rows, const W* k, const W* v, int kv_stride, int len, int dim,
                     float* scores, float* out, int out_stride) {
  for (int j = 0; j < len; ++j)
    for (int r = 0; r < rows; ++r)
      scores[static_cast<std::size_t>(r) * len + j] =
          dot_portable(k + static_cast<std::size_t>(j) * kv_stride, q + static_cast<std::size_t>(r) * q_stride, dim);
  // Each row's softmax denominator is kept aside; the exponentials in scores stay unnormalised
  // until the final scaling.
  std::vector<float> inv(rows);
  for (int r = 0; r < rows; ++r) {
    float* s = scores + static_cast<std::size_t>(r) * len;
    const float m = *std::max_element(s, s + len);
    double sum = 0;
    // Subtracting the row maximum first keeps every exponent at zero or below, so no term
    // overflows; the sum is accumulated in double.
    for (int j = 0; j < len; ++j) sum += (s[j] = std::exp(s[j] - m));
    inv[r] = static_cast<float>(1.0 / sum);
    std::fill(out + static_cast<std::size_t>(r) * out_stride, out + static_cast<std::size_t>(r) * out_stride + dim,
              0.0f);
  }
  // Looping over positions first reads each value vector once for every row.
  for (int j = 0; j < len; ++j) {
    const W* vj = v + static_cast<std::size_t>(j) * kv_stride;
    for (int r = 0; r < rows; ++r) {
      const float p = scores[static_cast<std::size_t>(r) * len + j];
      float* o = out + static_cast<std::size_t>(r) * out_stride;
      for (int c = 0; c < dim; ++c) o[c] += p * weight(vj, c);
    }
  }
  // Dividing once at the end gives the softmax-weighted average of the values.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < dim; ++c) out[static_cast<std::size_t>(r) * out_stride + c] *= inv[r];
}

#ifdef VANTREL_X86

#define VANTREL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,fma")))
#define VANTREL_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,fma,avx512bf16")))

// Sets the low n bits; n runs from 0 to 15, and 0 gives an empty mask that the callers test before
// the tail step.
VANTREL_AVX512 inline __mmask16 tail_mask(int n) { return static_cast<__mmask16>((1u << n) - 1u); }

VANTREL_AVX512 inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
VANTREL_AVX512 inline __m512 load16(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
// A bfloat16 holds the upper 16 bits of a float32, so zero-extending each value and shifting it
// left by 16 gives the exact float32.
VANTREL_AVX512 inline __m512 load16(const uint16_t* p) {
  return _mm512_castsi512_ps(
      _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), 16));
}
// Masked-off lanes load as zero, and zero widens to 0.0f, so they add nothing to an FMA.
VANTREL_AVX512 inline __m512 load16(const uint16_t* p, __mmask16 m) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, p)), 16));
}

// The sums of four vectors at once: [sum a, sum b, sum c, sum d].
VANTREL_AVX512 inline __m128 reduce4(__m512 a, __m512 b, __m512 c, __m512 d) {
  // Adds the upper 256 bits of the vector to the lower 256 bits, which halves the lane count
  // before the horizontal adds.
  auto halves = [](__m512 v) VANTREL_AVX512 {
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  };
  // Three rounds of pairwise horizontal adds and a final fold of the two 128-bit halves leave one
  // total per input vector.
  const __m256 ab = _mm256_hadd_ps(halves(a), halves(b));
  const __m256 cd = _mm256_hadd_ps(halves(c), halves(d));
  const __m256 abcd = _mm256_hadd_ps(ab, cd);
  return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

// Rows multiplied together against each block of four weight rows: five
// (a beam batch) keep 20 sums, four weight chunks and one x chunk in the 32
// vector registers, so a fifth row does not pass over the block again.
constexpr int kGroup = 5;

// Four outputs of up to five rows: each weight chunk is loaded once for
// every row of the group and each x chunk once for the four outputs.
template <int R, class W>
VANTREL_AVX512 inline void fma_block(const W* w0, int in, int in16, __mmask16 tail, const float* x, float* s,
                                     bool prefetch) {
  // With R = 5 this holds 20 accumulators; together with the four weight chunks and one x chunk,
  // that makes 25 of the 32 registers.
  __m512 acc[R][4];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_setzero_ps();
  int i = 0;
  for (; i < in16; i += 16) {
    // Rows 4 to 7 from w0 are the next block's weight rows, fetched at the same column offset as
    // the current chunk.
    if (prefetch)
      for (int k = 4; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(w0 + k * in + i), _MM_HINT_T0);
    const __m512 wv[4] = {load16(w0 + i), load16(w0 + in + i), load16(w0 + 2 * in + i), load16(w0 + 3 * in + i)};
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 xv = _mm512_loadu_ps(x + static_cast<std::size_t>(r) * in + i);
      #pragma GCC unroll 8
      for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_fmadd_ps(wv[k], xv, acc[r][k]);
    }
  }
  // The last in mod 16 columns are loaded with a mask, so no read goes past the end of a weight or
  // x row.
  if (tail) {
    const __m512 wv[4] = {load16(w0 + i, tail), load16(w0 + in + i, tail), load16(w0 + 2 * in + i, tail),
                          load16(w0 + 3 * in + i, tail)};
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 xv = _mm512_maskz_loadu_ps(tail, x + static_cast<std::size_t>(r) * in + i);
      #pragma GCC unroll 8
      for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_fmadd_ps(wv[k], xv, acc[r][k]);
    }
  }
  #pragma GCC unroll 8
  // s receives four sums per row, in the r × 4 + k order that store_block reads.
  for (int r = 0; r < R; ++r) _mm_storeu_ps(s + r * 4, reduce4(acc[r][0], acc[r][1], acc[r][2], acc[r][3]));
}

// Writes the block's four outputs for each of the rows, adding the bias when one is given. It
// either replaces y or adds to it, exactly as matvec_portable does.
inline void store_block(const float* s, int rows, const float* bias, int o, float* y, int out, bool accumulate) {
  for (int r = 0; r < rows; ++r) {
    float* yr = y + static_cast<std::size_t>(r) * out + o;
    for (int k = 0; k < 4; ++k) {
      const float v = s[r * 4 + k] + (bias ? bias[o + k] : 0.0f);
      yr[k] = accumulate ? yr[k] + v : v;
    }
  }
}

// float32 or bfloat16 weights (widened to float32) with FMA: the rows of a
// batch share every weight read.
template <class W>
VANTREL_AVX512 void matvec_avx512(const W* w, const float* bias, int in, const float* x, int rows, float* y, int out,
                                  int o0, int o1, bool accumulate) {
  // For example, in = 100 gives in16 = 96 and a 4-lane tail mask of 0xF; with in = 96 the mask is
  // 0 and the tail step is skipped.
  const int in16 = in & ~15;
  const __mmask16 tail = tail_mask(in - in16);
  int o = o0;
  float s[4 * kGroup];
  // Each block of four weight rows is read once per group of up to five input rows. n selects a
  // specialisation, so the accumulator array has a fixed size.
  for (; o + 4 <= o1; o += 4) {
    const W* w0 = w + static_cast<std::size_t>(o) * in;
    for (int r0 = 0; r0 < rows; r0 += kGroup) {
      const int n = std::min(kGroup, rows - r0);
      // The next four weight rows are fetched while these are multiplied:
      // rows of a few kilobytes are too short for the hardware prefetcher.
      const bool pf = r0 == 0 && o + 8 <= o1;
      const float* xr = x + static_cast<std::size_t>(r0) * in;
      switch (n) {
        case 1: fma_block<1>(w0, in, in16, tail, xr, s, pf); break;
        case 2: fma_block<2>(w0, in, in16, tail, xr, s, pf); break;
        case 3: fma_block<3>(w0, in, in16, tail, xr, s, pf); break;
        case 4: fma_block<4>(w0, in, in16, tail, xr, s, pf); break;
        default: fma_block<5>(w0, in, in16, tail, xr, s, pf); break;
      }
      store_block(s, n, bias, o, y + static_cast<std::size_t>(r0) * out, out, accumulate);
    }
  }
  // The one to three outputs past the last full block of four are computed one at a time, with a
  // single accumulator per row.
  for (; o < o1; ++o) {
    const W* wo = w + static_cast<std::size_t>(o) * in;
    for (int r = 0; r < rows; ++r) {
      const float* xr = x + static_cast<std::size_t>(r) * in;
      __m512 a = _mm512_setzero_ps();
      int i = 0;
      for (; i < in16; i += 16) a = _mm512_fmadd_ps(load16(wo + i), _mm512_loadu_ps(xr + i), a);
      if (tail) a = _mm512_fmadd_ps(load16(wo + i, tail), _mm512_maskz_loadu_ps(tail, xr + i), a);
      float& dst = y[static_cast<std::size_t>(r) * out + o];
      const float v = _mm512_reduce_add_ps(a) + (bias ? bias[o] : 0.0f);
      dst = accumulate ? dst + v : v;
    }
  }
}

// Reads 32 bfloat16 values as one vector of pairs for _mm512_dpbf16_ps; the masked form zeroes the
// lanes outside the mask.
VANTREL_AVX512_BF16 inline __m512bh load32(const uint16_t* p) { return (__m512bh)_mm512_loadu_si512(p); }
VANTREL_AVX512_BF16 inline __m512bh load32(__mmask32 m, const uint16_t* p) {
  return (__m512bh)_mm512_maskz_loadu_epi16(m, p);
}

// Has the same register layout as fma_block, but each step covers 32 columns, because every
// instruction multiplies pairs of bfloat16 values into 16 float sums.
template <int R>
VANTREL_AVX512_BF16 inline void dpbf16_block(const uint16_t* w0, int in, int in32, __mmask32 tail, const uint16_t* xb,
                                             int in_pad, float* s, bool prefetch) {
  __m512 acc[R][4];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_setzero_ps();
  int i = 0;
  for (; i < in32; i += 32) {
    if (prefetch)
      for (int k = 4; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(w0 + k * in + i), _MM_HINT_T0);
    const __m512bh wv[4] = {load32(w0 + i), load32(w0 + in + i), load32(w0 + 2 * in + i), load32(w0 + 3 * in + i)};
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512bh xv = load32(xb + static_cast<std::size_t>(r) * in_pad + i);
      #pragma GCC unroll 8
      for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_dpbf16_ps(acc[r][k], wv[k], xv);
    }
  }
  // Only the weight loads need a mask, because x rows are zero-padded to in_pad and past-the-end
  // weights are zeroed. Their products add zero.
  if (tail) {
    const __m512bh wv[4] = {load32(tail, w0 + i), load32(tail, w0 + in + i), load32(tail, w0 + 2 * in + i),
                            load32(tail, w0 + 3 * in + i)};
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512bh xv = load32(xb + static_cast<std::size_t>(r) * in_pad + i);
      #pragma GCC unroll 8
      for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_dpbf16_ps(acc[r][k], wv[k], xv);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) _mm_storeu_ps(s + r * 4, reduce4(acc[r][0], acc[r][1], acc[r][2], acc[r][3]));
}

// bfloat16 weights with the CPU's bfloat16 dot products: 32 products per
// instruction. `xb` holds the rows of x in bfloat16, `in_pad` (a multiple
// of 32) apart and zero-padded.
VANTREL_AVX512_BF16 void matvec_dpbf16(const uint16_t* w, const float* bias, int in, int in_pad, const uint16_t* xb,
                                       int rows, float* y, int out, int o0, int o1, bool accumulate) {
  // For example, in = 100 gives in32 = 96 and a tail of 4 columns; the caller pads each x row to
  // in_pad = 128. A zero remainder is handled apart because it yields an empty mask.
  const int in32 = in & ~31;
  const __mmask32 tail = static_cast<__mmask32>((in - in32) == 0 ? 0u : ((1u << (in - in32)) - 1u));
  int o = o0;
  float s[4 * kGroup];
  for (; o + 4 <= o1; o += 4) {
    const uint16_t* w0 = w + static_cast<std::size_t>(o) * in;
    for (int r0 = 0; r0 < rows; r0 += kGroup) {
      const int n = std::min(kGroup, rows - r0);
      const bool pf = r0 == 0 && o + 8 <= o1;
      const uint16_t* xr = xb + static_cast<std::size_t>(r0) * in_pad;
      switch (n) {
        case 1: dpbf16_block<1>(w0, in, in32, tail, xr, in_pad, s, pf); break;
        case 2: dpbf16_block<2>(w0, in, in32, tail, xr, in_pad, s, pf); break;
        case 3: dpbf16_block<3>(w0, in, in32, tail, xr, in_pad, s, pf); break;
        case 4: dpbf16_block<4>(w0, in, in32, tail, xr, in_pad, s, pf); break;
        default: dpbf16_block<5>(w0, in, in32, tail, xr, in_pad, s, pf); break;
      }
      store_block(s, n, bias, o, y + static_cast<std::size_t>(r0) * out, out, accumulate);
    }
  }
  for (; o < o1; ++o) {
    const uint16_t* wo = w + static_cast<std::size_t>(o) * in;
    for (int r = 0; r < rows; ++r) {
      const uint16_t* xr = xb + static_cast<std::size_t>(r) * in_pad;
      __m512 a = _mm512_setzero_ps();
      int i = 0;
      // The x loads here stay unmasked even in the tail, which relies on the padding that matvec
      // writes to xb.
      for (; i < in32; i += 32) a = _mm512_dpbf16_ps(a, load32(wo + i), (__m512bh)_mm512_loadu_si512(xr + i));
      if (tail) a = _mm512_dpbf16_ps(a, load32(tail, wo + i), (__m512bh)_mm512_loadu_si512(xr + i));
      float& dst = y[static_cast<std::size_t>(r) * out + o];
      const float v = _mm512_reduce_add_ps(a) + (bias ? bias[o] : 0.0f);
      dst = accumulate ? dst + v : v;
    }
  }
}

// exp for x <= 0 (softmax after subtracting the maximum): Cody-Waite
// reduction and a degree-6 polynomial, within 2 ulp; underflows to 0.
VANTREL_AVX512 inline __m512 exp_nonpositive(__m512 x) {
  // The clamp keeps the integer n bounded, so the final scaling by 2 to the n stays in range;
  // add_exp masks the clamped lanes to zero.
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
  // n is the input scaled and rounded to the nearest integer, without raising floating-point
  // exceptions.
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // The remainder is taken in two steps with a split constant, so r keeps its low bits where one
  // subtraction would round them away.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  // The polynomial in r is evaluated by Horner's rule with FMAs, giving an approximation of
  // exp(r).
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  // scalef multiplies p by 2 to the n, which undoes the reduction.
  return _mm512_scalef_ps(p, n);
}

// Adds exp(v - shift) of the lanes in `m` to the double sums; past the
// clamp of the exponential the terms are zero (and -inf stays out).
VANTREL_AVX512 inline void add_exp(__m512 v, __m512 shift, __mmask16 m, __m512d& lo, __m512d& hi) {
  const __m512 d = _mm512_sub_ps(v, shift);
  // Lanes below the clamp, including those with -inf inputs whose difference is -inf, fail the
  // comparison and become exact zeros. Lanes outside m are dropped as well.
  const __m512 e =
      _mm512_maskz_mov_ps(m & _mm512_cmp_ps_mask(d, _mm512_set1_ps(-87.0f), _CMP_GE_OQ), exp_nonpositive(d));
  // Both halves are widened to double before they are added, so long rows keep precision, matching
  // the portable loop's double sum.
  lo = _mm512_add_pd(lo, _mm512_cvtps_pd(_mm512_castps512_ps256(e)));
  hi = _mm512_add_pd(hi, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(e), 1))));
}

// Returns the sum of exp(x[i] - shift). The caller passes a shift no smaller than any x[i], so
// every difference is zero or below, as exp_nonpositive requires.
VANTREL_AVX512 double sum_exp_avx512(const float* x, int n, float shift) {
  const __m512 s = _mm512_set1_ps(shift);
  __m512d lo = _mm512_setzero_pd(), hi = _mm512_setzero_pd();
  int i = 0;
  for (; i + 16 <= n; i += 16) add_exp(_mm512_loadu_ps(x + i), s, 0xffff, lo, hi);
  if (i < n) {
    const __mmask16 m = tail_mask(n - i);
    add_exp(_mm512_maskz_loadu_ps(m, x + i), s, m, lo, hi);
  }
  return _mm512_reduce_add_pd(_mm512_add_pd(lo, hi));
}

// Heads 64 wide (every Whisper size) with up to kGroup query rows: scores
// of four keys at a time end in one shared horizontal reduction per row.
template <class W>
VANTREL_AVX512 void scores64(const float* q, int q_stride, int rows, const W* k, int kv_stride, int len,
                             float* scores) {
  // Holds four keys as 4 × 4 vectors of 16 lanes; each query row then yields four scores, which
  // reduce4 sums together and stores with one write.
  int j = 0;
  for (; j + 4 <= len; j += 4) {
    __m512 kc[4][4];
    #pragma GCC unroll 8
    for (int n = 0; n < 4; ++n) {
      const W* kj = k + static_cast<std::size_t>(j + n) * kv_stride;
      #pragma GCC unroll 8
      for (int c = 0; c < 4; ++c) kc[n][c] = load16(kj + 16 * c);
    }
    #pragma GCC unroll 8
    for (int r = 0; r < rows; ++r) {
      const float* qr = q + static_cast<std::size_t>(r) * q_stride;
      __m512 a[4];
      #pragma GCC unroll 8
      for (int n = 0; n < 4; ++n) a[n] = _mm512_mul_ps(kc[n][0], _mm512_loadu_ps(qr));
      #pragma GCC unroll 8
      for (int c = 1; c < 4; ++c) {
        const __m512 qc = _mm512_loadu_ps(qr + 16 * c);
        #pragma GCC unroll 8
        for (int n = 0; n < 4; ++n) a[n] = _mm512_fmadd_ps(kc[n][c], qc, a[n]);
      }
      _mm_storeu_ps(scores + static_cast<std::size_t>(r) * len + j, reduce4(a[0], a[1], a[2], a[3]));
    }
  }
  // The last len mod 4 keys are scored one at a time.
  for (; j < len; ++j) {
    const W* kj = k + static_cast<std::size_t>(j) * kv_stride;
    #pragma GCC unroll 8
    for (int r = 0; r < rows; ++r) {
      const float* qr = q + static_cast<std::size_t>(r) * q_stride;
      __m512 a = _mm512_setzero_ps();
      #pragma GCC unroll 8
      for (int c = 0; c < 64; c += 16) a = _mm512_fmadd_ps(load16(kj + c), _mm512_loadu_ps(qr + c), a);
      scores[static_cast<std::size_t>(r) * len + j] = _mm512_reduce_add_ps(a);
    }
  }
}

// The weighted sum of 64-wide values for R rows: each value is read and
// widened once for all rows, whose outputs stay in registers.
template <int R, class W>
VANTREL_AVX512 void values64(const W* v, int kv_stride, int len, const float* scores, float* out, int out_stride) {
  // Each row keeps four 16-lane accumulators, which is at most 20 registers for R = 5, and out is
  // written once at the end. It reads only 64 columns, which is why attend_avx512 sends only
  // 64-wide heads here.
  __m512 acc[R][4];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_ps();
  for (int j = 0; j < len; ++j) {
    const W* vj = v + static_cast<std::size_t>(j) * kv_stride;
    const __m512 vc[4] = {load16(vj), load16(vj + 16), load16(vj + 32), load16(vj + 48)};
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 p = _mm512_set1_ps(scores[static_cast<std::size_t>(r) * len + j]);
      #pragma GCC unroll 8
      for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_fmadd_ps(p, vc[c], acc[r][c]);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int c = 0; c < 4; ++c) _mm512_storeu_ps(out + static_cast<std::size_t>(r) * out_stride + 16 * c, acc[r][c]);
}

// The exact GELU with erf after Abramowitz and Stegun 7.1.26 (absolute
// error under 1.5e-7, near float32's own rounding at 1): a beam step has
// five rows of MLP activations, too many for a call to erf each.
VANTREL_AVX512 inline __m512 gelu16(__m512 x) {
  // z is x divided by the square root of 2, the argument for erf in the exact GELU formula.
  const __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(0.70710678118654752f));
  const __m512 az = _mm512_abs_ps(z);
  // This t and the polynomial below follow the cited approximation, computed on |z| because it
  // holds only for arguments of zero and above.
  const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(az, _mm512_set1_ps(0.3275911f), _mm512_set1_ps(1.0f)));
  __m512 p = _mm512_set1_ps(1.061405429f);
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
  p = _mm512_mul_ps(p, t);
  // This is exp(-z squared); the argument is never positive, as exp_nonpositive requires.
  const __m512 e = exp_nonpositive(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), az), az));
  // erf(|z|) is approximated as 1 - p × e.
  const __m512 erf_abs = _mm512_fnmadd_ps(p, e, _mm512_set1_ps(1.0f));
  // erf is odd: 1 + erf(z) is 1 - erf(|z|) for negative z.
  const __m512 one_plus = _mm512_mask_sub_ps(_mm512_add_ps(_mm512_set1_ps(1.0f), erf_abs),
                                             _mm512_cmp_ps_mask(z, _mm512_setzero_ps(), _CMP_LT_OQ),
                                             _mm512_set1_ps(1.0f), erf_abs);
  // GELU(x) = 0.5 × x × (1 + erf(z)).
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), one_plus);
}

// Works in place; a final group of fewer than 16 values is loaded and stored under a mask, so
// nothing past x + n is touched.
VANTREL_AVX512 void gelu_avx512(float* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, gelu16(_mm512_loadu_ps(x + i)));
  if (i < n) {
    const __mmask16 m = tail_mask(static_cast<int>(n - i));
    _mm512_mask_storeu_ps(x + i, m, gelu16(_mm512_maskz_loadu_ps(m, x + i)));
  }
}

template <class W>
VANTREL_AVX512 void attend_avx512(const float* q, int q_stride, int rows, const W* k, const W* v, int kv_stride,
                                  int len, int dim, float* scores, float* out, int out_stride) {
  // Scoring uses one of three strategies: the 64-wide specialisation, a held-key loop for heads up
  // to 128 wide with several rows, or a plain per-row loop. The value pass below follows the same
  // split.
  const int d16 = dim & ~15;
  const __mmask16 tail = tail_mask(dim - d16);
  // Heads up to 128 wide: each key is widened once into registers for all rows.
  constexpr int kHeld = 8;
  const int chunks = (dim + 15) / 16;
  // head64 also bounds rows, because values64 has specialisations only up to kGroup rows.
  const bool head64 = dim == 64 && rows <= kGroup;
  if (head64) {
    scores64(q, q_stride, rows, k, kv_stride, len, scores);
  } else if (rows > 1 && chunks <= kHeld) {
    // Loads each key once into up to eight registers and uses it for every query row; the last
    // chunk is masked when dim is not a multiple of 16.
    for (int j = 0; j < len; ++j) {
      const W* kj = k + static_cast<std::size_t>(j) * kv_stride;
      __m512 kc[kHeld];
      for (int c = 0; c < chunks; ++c) kc[c] = 16 * c < d16 ? load16(kj + 16 * c) : load16(kj + 16 * c, tail);
      for (int r = 0; r < rows; ++r) {
        const float* qr = q + static_cast<std::size_t>(r) * q_stride;
        __m512 a = _mm512_setzero_ps();
        for (int c = 0; c < chunks; ++c)
          a = _mm512_fmadd_ps(kc[c], 16 * c < d16 ? _mm512_loadu_ps(qr + 16 * c) : _mm512_maskz_loadu_ps(tail, qr + 16 * c), a);
        scores[static_cast<std::size_t>(r) * len + j] = _mm512_reduce_add_ps(a);
      }
    }
  } else {
    // Covers a single row or heads wider than 128: each score is computed directly, with the tail
    // columns masked.
    for (int j = 0; j < len; ++j) {
      const W* kj = k + static_cast<std::size_t>(j) * kv_stride;
      for (int r = 0; r < rows; ++r) {
        const float* qr = q + static_cast<std::size_t>(r) * q_stride;
        __m512 a = _mm512_setzero_ps();
        int c = 0;
        for (; c < d16; c += 16) a = _mm512_fmadd_ps(load16(kj + c), _mm512_loadu_ps(qr + c), a);
        if (tail) a = _mm512_fmadd_ps(load16(kj + c, tail), _mm512_maskz_loadu_ps(tail, qr + c), a);
        scores[static_cast<std::size_t>(r) * len + j] = _mm512_reduce_add_ps(a);
      }
    }
  }
  // Softmax on each score row: a masked maximum, then exponentials of the differences written back
  // over the scores, and their float sum.
  const int len16 = len & ~15;
  const __mmask16 len_tail = tail_mask(len - len16);
  // Reciprocals for up to 64 rows sit on the stack; more rows use the heap vector.
  float inv[64];
  std::vector<float> inv_heap(rows > 64 ? rows : 0);
  float* invs = rows > 64 ? inv_heap.data() : inv;
  for (int r = 0; r < rows; ++r) {
    float* s = scores + static_cast<std::size_t>(r) * len;
    __m512 m = _mm512_set1_ps(-INFINITY);
    int j = 0;
    for (; j < len16; j += 16) m = _mm512_max_ps(m, _mm512_loadu_ps(s + j));
    if (len_tail) m = _mm512_mask_max_ps(m, len_tail, m, _mm512_maskz_loadu_ps(len_tail, s + j));
    // Lanes outside len_tail keep -inf from the initial value, so they never become the maximum.
    const __m512 mv = _mm512_set1_ps(_mm512_reduce_max_ps(m));
    __m512 sum = _mm512_setzero_ps();
    for (j = 0; j < len16; j += 16) {
      const __m512 e = exp_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(s + j), mv));
      _mm512_storeu_ps(s + j, e);
      sum = _mm512_add_ps(sum, e);
    }
    if (len_tail) {
      const __m512 e = exp_nonpositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(len_tail, s + j), mv));
      _mm512_mask_storeu_ps(s + j, len_tail, e);
      sum = _mm512_mask_add_ps(sum, len_tail, sum, e);
    }
    // float accumulation here, unlike the double sum in the portable path.
    invs[r] = 1.0f / _mm512_reduce_add_ps(sum);
    std::fill(out + static_cast<std::size_t>(r) * out_stride, out + static_cast<std::size_t>(r) * out_stride + dim,
              0.0f);
  }
  // The 64-wide path overwrites out entirely, so the zero fill above matters only for the other
  // two paths.
  if (head64) {
    switch (rows) {
      case 1: values64<1>(v, kv_stride, len, scores, out, out_stride); break;
      case 2: values64<2>(v, kv_stride, len, scores, out, out_stride); break;
      case 3: values64<3>(v, kv_stride, len, scores, out, out_stride); break;
      case 4: values64<4>(v, kv_stride, len, scores, out, out_stride); break;
      default: values64<5>(v, kv_stride, len, scores, out, out_stride); break;
    }
  } else if (chunks <= kHeld) {
    // Each row's output stays in registers over all positions.
    for (int r = 0; r < rows; ++r) {
      __m512 acc[kHeld];
      for (int c = 0; c < chunks; ++c) acc[c] = _mm512_setzero_ps();
      const float* s = scores + static_cast<std::size_t>(r) * len;
      for (int j = 0; j < len; ++j) {
        const W* vj = v + static_cast<std::size_t>(j) * kv_stride;
        const __m512 p = _mm512_set1_ps(s[j]);
        for (int c = 0; c < chunks; ++c)
          acc[c] = _mm512_fmadd_ps(p, 16 * c < d16 ? load16(vj + 16 * c) : load16(vj + 16 * c, tail), acc[c]);
      }
      float* o = out + static_cast<std::size_t>(r) * out_stride;
      for (int c = 0; c < chunks; ++c) {
        if (16 * c < d16) _mm512_storeu_ps(o + 16 * c, acc[c]);
        else _mm512_mask_storeu_ps(o + 16 * c, tail, acc[c]);
      }
    }
  } else {
    // For heads wider than 128, out is read, updated and written back once per position, chunk by
    // chunk.
    for (int j = 0; j < len; ++j) {
      const W* vj = v + static_cast<std::size_t>(j) * kv_stride;
      for (int r = 0; r < rows; ++r) {
        const __m512 p = _mm512_set1_ps(scores[static_cast<std::size_t>(r) * len + j]);
        float* o = out + static_cast<std::size_t>(r) * out_stride;
        int c = 0;
        for (; c < d16; c += 16) _mm512_storeu_ps(o + c, _mm512_fmadd_ps(p, load16(vj + c), _mm512_loadu_ps(o + c)));
        if (tail)
          _mm512_mask_storeu_ps(o + c, tail,
                                _mm512_fmadd_ps(p, load16(vj + c, tail), _mm512_maskz_loadu_ps(tail, o + c)));
      }
    }
  }
  // Normalisation is applied once per output element, after all positions are summed.
  for (int r = 0; r < rows; ++r) {
    float* o = out + static_cast<std::size_t>(r) * out_stride;
    for (int c = 0; c < dim; ++c) o[c] *= invs[r];
  }
}

#endif  // VANTREL_X86

}  // namespace

// Reports true for AVX-512 BF16 or for an AMX bfloat16 flag in /proc/cpuinfo, unless portable code
// is forced.
bool cpu_has_native_bf16() {
  if (g_portable.load(std::memory_order_relaxed)) return false;
  return cpu().avx512_bf16 || cpu().amx_bf16;
}

// True when matvec, attend, sum_exp and gelu would take their AVX-512 kernels.
bool native_kernels() { return use_avx512(); }

// Takes effect on the next dispatch from any thread; calls already running keep the path they
// chose.
void force_portable(bool on) { g_portable.store(on, std::memory_order_relaxed); }

// Rounds to nearest with ties to even by adding 0x7FFF plus the lowest kept bit before truncating.
// 0x3F808000 (a tie, with the kept bit 0) becomes 0x3F80, while 0x3F818000 (kept bit 1) becomes
// 0x3F82.
uint16_t to_bf16(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Setting a mantissa bit keeps the result a NaN when the discarded low bits were the only
  // nonzero ones.
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);  // NaN stays NaN
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

void matvec(const float* w, const float* bias, int out, int in, const float* x, int rows, float* y, bool accumulate) {
  // An empty output or batch writes nothing, and y is left unchanged even when accumulate is
  // false.
  if (out <= 0 || rows <= 0) return;
  split_outputs(out, static_cast<std::size_t>(out) * in, [&](int o0, int o1) {
#ifdef VANTREL_X86
    if (use_avx512()) return matvec_avx512(w, bias, in, x, rows, y, out, o0, o1, accumulate);
#endif
    matvec_portable(w, bias, in, x, rows, y, out, o0, o1, accumulate);
  });
}

void matvec(const uint16_t* w, const float* bias, int out, int in, const float* x, int rows, float* y,
            bool accumulate) {
  if (out <= 0 || rows <= 0) return;
#ifdef VANTREL_X86
  // x is rounded to bfloat16 once, up front, and all threads then share that copy. The products
  // therefore differ slightly from the float32-input paths below.
  if (use_dpbf16()) {
    const int in_pad = (in + 31) & ~31;
    // The buffer is reused across calls on the same thread; assign re-zeroes it, which provides
    // the padding that matvec_dpbf16 reads.
    thread_local std::vector<uint16_t> xb;
    xb.assign(static_cast<std::size_t>(rows) * in_pad, 0);
    for (int r = 0; r < rows; ++r)
      for (int i = 0; i < in; ++i)
        xb[static_cast<std::size_t>(r) * in_pad + i] = to_bf16(x[static_cast<std::size_t>(r) * in + i]);
    const uint16_t* xp = xb.data();
    split_outputs(out, static_cast<std::size_t>(out) * in, [&](int o0, int o1) {
      matvec_dpbf16(w, bias, in, in_pad, xp, rows, y, out, o0, o1, accumulate);
    });
    return;
  }
#endif
  split_outputs(out, static_cast<std::size_t>(out) * in, [&](int o0, int o1) {
#ifdef VANTREL_X86
    if (use_avx512()) return matvec_avx512(w, bias, in, x, rows, y, out, o0, o1, accumulate);
#endif
    matvec_portable(w, bias, in, x, rows, y, out, o0, o1, accumulate);
  });
}

void attend(const float* q, int q_stride, int rows, const float* k, const float* v, int kv_stride, int len, int dim,
            float* scores, float* out, int out_stride) {
  // With no rows or no positions, nothing is written to scores or out.
  if (rows <= 0 || len <= 0) return;
#ifdef VANTREL_X86
  if (use_avx512()) return attend_avx512(q, q_stride, rows, k, v, kv_stride, len, dim, scores, out, out_stride);
#endif
  attend_portable(q, q_stride, rows, k, v, kv_stride, len, dim, scores, out, out_stride);
}

void attend(const float* q, int q_stride, int rows, const uint16_t* k, const uint16_t* v, int kv_stride, int len,
            int dim, float* scores, float* out, int out_stride) {
  if (rows <= 0 || len <= 0) return;
#ifdef VANTREL_X86
  if (use_avx512()) return attend_avx512(q, q_stride, rows, k, v, kv_stride, len, dim, scores, out, out_stride);
#endif
  attend_portable(q, q_stride, rows, k, v, kv_stride, len, dim, scores, out, out_stride);
}

// Returns the sum of exp(x[i] - shift); the portable loop has no clamp and sums in double.
double sum_exp(const float* x, int n, float shift) {
#ifdef VANTREL_X86
  if (use_avx512()) return sum_exp_avx512(x, n, shift);
#endif
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += std::exp(x[i] - shift);
  return s;
}

// Normalises each of the rows of n values to zero mean and unit variance, with variance divided by
// n and 1e-5 added, then scales by gain and adds bias. The mean and variance are accumulated in
// double; out may be the same buffer as x.
void layer_norm(const float* x, int rows, int n, const float* gain, const float* bias, float* out) {
  for (int r = 0; r < rows; ++r) {
    const float* xr = x + static_cast<std::size_t>(r) * n;
    float* o = out + static_cast<std::size_t>(r) * n;
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += xr[i];
    const float mean = static_cast<float>(sum / n);
    double sq = 0;
    for (int i = 0; i < n; ++i) sq += static_cast<double>(xr[i] - mean) * (xr[i] - mean);
    const float inv = static_cast<float>(1.0 / std::sqrt(sq / n + 1e-5));
    for (int i = 0; i < n; ++i) o[i] = (xr[i] - mean) * inv * gain[i] + bias[i];
  }
}

// Applies the erf form of GELU in place to n values.
void gelu(float* x, std::size_t n) {
#ifdef VANTREL_X86
  if (use_avx512()) return gelu_avx512(x, n);
#endif
  // The portable loop calls std::erf on every element; the AVX-512 path uses the polynomial
  // approximation instead.
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

}  // namespace vantrel::models::kernels
