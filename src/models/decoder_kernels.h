#pragma once

// Kernels of the decoder's one-token step: matrix-vector products that read
// each weight once (rows of a batch share that read) and attention of a
// few query rows, on float32 or bfloat16 storage. A decoder step multiplies
// one activation row per sequence: a matrix-matrix product would copy every
// weight into packing buffers first and run at a fraction of memory speed.
// Tensor-free; AVX-512 variants are picked at run time, portable ones
// everywhere else.

#include <cstddef>
#include <cstdint>

namespace vantrel::models::kernels {

// Whether the CPU multiplies bfloat16 natively (AVX-512 BF16 or AMX).
bool cpu_has_native_bf16();
// Whether the AVX-512 kernels run (else the portable ones).
bool native_kernels();
// Test hook: behave as a CPU without AVX-512 and without native bfloat16.
void force_portable(bool on);

// bfloat16 as stored: the upper half of a float32, rounded to nearest even.
uint16_t to_bf16(float v);
inline float from_bf16(uint16_t v) {
  const uint32_t bits = static_cast<uint32_t>(v) << 16;
  float f;
  __builtin_memcpy(&f, &bits, sizeof f);
  return f;
}

// y[r][o] = (accumulate ? y[r][o] : 0) + bias[o] + sum_i w[o][i] * x[r][i]
// for `rows` rows of x (row-major, `in` wide) against `out` × `in`
// weights; `bias` may be null. Splits the outputs over the calling
// thread's OpenMP threads when the matrix is large.
void matvec(const float* w, const float* bias, int out, int in, const float* x, int rows, float* y,
            bool accumulate = false);
// The same with bfloat16 weights; x is rounded to bfloat16 for the products
// where the CPU has them, the sums stay float32.
void matvec(const uint16_t* w, const float* bias, int out, int in, const float* x, int rows, float* y,
            bool accumulate = false);

// Softmax attention of `rows` query rows (row r at q + r * q_stride, `dim`
// values, scale already applied) over `len` keys and values stored
// row-major (`dim` each, `kv_stride` apart). Keys and values are read once
// for all rows. `scores` holds rows × len floats of scratch; out row r is
// written at out + r * out_stride.
void attend(const float* q, int q_stride, int rows, const float* k, const float* v, int kv_stride, int len, int dim,
            float* scores, float* out, int out_stride);
void attend(const float* q, int q_stride, int rows, const uint16_t* k, const uint16_t* v, int kv_stride, int len,
            int dim, float* scores, float* out, int out_stride);

// sum_i exp(x[i] - shift) for x[i] <= shift (as after subtracting the
// maximum), summed in double; -inf entries add nothing.
double sum_exp(const float* x, int n, float shift);

// LayerNorm over each of `rows` rows of `n` values (epsilon 1e-5).
void layer_norm(const float* x, int rows, int n, const float* gain, const float* bias, float* out);
// The exact (erf) GELU in place.
void gelu(float* x, std::size_t n);

}  // namespace vantrel::models::kernels
