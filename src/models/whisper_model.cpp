/*
 * Loads an encoder–decoder speech model from a folder and runs it on CPU or CUDA. load reads
 * config.json, the tokenizer, optional alignment heads and either safetensors or zip-pickled
 * weights, renames those to one naming scheme, checks them against the config, and builds an Impl
 * of placed tensors. encode turns a mel window into AudioFeatures tagged with that Impl. logits,
 * detect_language, decode and find_alignment fill the features' cross-attention keys and values on
 * first use and run the decoder, decode through TorchDecoder and run_decoding. Every pass holds
 * the Impl's mutex, runs in inference mode with thread counts cut to the free cores, and turns
 * runtime exceptions into an empty result.
 */
#include "models/whisper_model.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/cuda.h>

#include <malloc.h>
#include <omp.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json_file.h"
#include "core/logger.h"
#include "models/decoder_kernels.h"
#include "models/torch_checkpoint.h"
#include "models/weights.h"
#include "models/whisper_languages.h"
#include "models/thread_scope.h"

namespace vantrel::models {

// Produced by encode and shared through AudioFeatures; owner is compared by owns(). cross_k and
// cross_v start empty and are filled once by ensure_cross while the model's mutex is held.
struct AudioFeaturesData {
  const void* owner = nullptr;  // the model that encoded it
  at::Tensor x;  // [1, n_audio_ctx, n_audio_state], float32
  // Cross-attention keys and values [heads, ctx, head_dim] per decoder
  // layer, in the weights' precision: every decoded token reads them all.
  std::vector<at::Tensor> cross_k, cross_v;
};

namespace {

// libtorch runs element-wise kernels (softmax, GELU, LayerNorm) with AVX2
// unless told otherwise; AVX-512 roughly doubles them where the CPU has it.
// libtorch takes the variable at its word (an AVX2-only CPU would run
// AVX-512 code and die), so it is set only where the CPU has every
// extension those kernels use. Set before any kernel is dispatched, and
// never over the user's own choice.
[[maybe_unused]] const bool kPreferAvx512 = [] {
  // Runs during static initialisation of this file. Overwrite 0 keeps any value the user already
  // set, and the result itself is never read.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
    ::setenv("ATEN_CPU_CAPABILITY", "avx512", /*overwrite=*/0);
  return true;
}();

// A window's tensors are megabytes each: glibc would map and unmap them at
// every call and fault their pages in again. Keep them in the heap.
void keep_large_blocks_in_heap() {
  // call_once makes concurrent loads set the thresholds once. Below 256 MiB allocations come from
  // the heap instead of fresh mappings, and up to 512 MiB of free memory at the top of the heap is
  // kept instead of returned.
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  });
}

// Cores left idle by other processes. Parallel regions wait for their
// slowest thread, so a thread sharing its core with another process stalls
// every region; counting only free cores keeps the encoder from running
// slower with more threads on a busy machine. Measured from the machine's and
// this process's CPU time between calls; the first call uses the load average.
class FreeCores {
 public:
  // When /proc cannot be read the full core count is returned. The first call subtracts the
  // one-minute load average from the core count; later calls measure the interval since the
  // previous sample.
  double estimate() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const auto now = sample();
    if (!now) return cores;
    if (!previous_) {
      previous_ = now;
      double load[1] = {0.0};
      if (::getloadavg(load, 1) == 1) free_ = std::clamp(cores - load[0], 0.0, static_cast<double>(cores));
      else free_ = cores;
      return free_;
    }
    // Example: 8 cores and 800 ticks elapsed machine-wide make 100 ticks per core; if other
    // processes were busy for 300 of them they used 3 cores, leaving 5 free.
    const double total = now->total - previous_->total;
    // Too short an interval says nothing: keep the last estimate.
    if (total < 10.0 * cores) return free_;
    const double others = (now->busy - previous_->busy) - (now->self - previous_->self);
    free_ = std::clamp(cores - others / (total / cores), 0.0, static_cast<double>(cores));
    previous_ = now;
    return free_;
  }

 private:
  struct Sample {
    double total = 0, busy = 0, self = 0;  // clock ticks
  };
  // The first line of /proc/stat holds machine-wide ticks, of which 8 fields are summed; idle and
  // I/O wait are the 4th and 5th. The process's own ticks cover all its threads, so they are
  // subtracted to leave other processes' work.
  static std::optional<Sample> sample() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double v[8] = {0};
    if (!(stat >> cpu) || cpu != "cpu") return std::nullopt;
    for (double& x : v) stat >> x;
    if (!stat) return std::nullopt;
    Sample s;
    for (double x : v) s.total += x;
    s.busy = s.total - v[3] - v[4];  // minus idle and I/O wait
    std::ifstream self("/proc/self/stat");
    std::string line;
    if (!std::getline(self, line)) return std::nullopt;
    // Fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    // Discards the 11 fields that come before utime.
    for (int i = 0; i < 11 && rest >> field; ++i) {
    }
    double utime = 0, stime = 0;
    if (!(rest >> utime >> stime)) return std::nullopt;
    s.self = utime + stime;
    return s;
  }
  // Empty until the first successful sample; free_ is what is returned while intervals are too
  // short.
  std::optional<Sample> previous_;
  double free_ = 1;
};

struct Linear {
  // Weight [out, in] in the weight precision; the bias stays float32.
  at::Tensor w, b;  // b may be undefined
};
struct Norm {
  at::Tensor w, b;
};
// qkv is the fused query/key/value product built by fused_qkv, with the attention scale already
// folded into the query rows.
struct EncoderLayer {
  Norm attn_ln, mlp_ln;
  Linear qkv, out, fc1, fc2;
};
// cross_q carries the attention scale; cross_k has no bias and feeds ensure_cross only.
struct DecoderLayer {
  Norm attn_ln, cross_ln, mlp_ln;
  Linear qkv, out, cross_q, cross_k, cross_v, cross_out, fc1, fc2;
};

// The names in openai's own checkpoints, rewritten to the Hugging Face ones.
std::string hf_name(std::string name) {
  auto replace = [&](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is never scanned again.
    for (auto p = name.find(from); p != std::string::npos; p = name.find(from, p + to.size()))
      name.replace(p, from.size(), to);
  };
  // Names already in the target scheme pass through unchanged, which lets safetensors files of
  // either scheme share this function.
  if (name.rfind("model.", 0) == 0 || name == "proj_out.weight") return name;
  replace("encoder.positional_embedding", "encoder.embed_positions.weight");
  replace("decoder.positional_embedding", "decoder.embed_positions.weight");
  replace("decoder.token_embedding", "decoder.embed_tokens");
  replace(".blocks.", ".layers.");
  replace(".cross_attn_ln", ".encoder_attn_layer_norm");
  replace(".cross_attn.query", ".encoder_attn.q_proj");
  replace(".cross_attn.key", ".encoder_attn.k_proj");
  replace(".cross_attn.value", ".encoder_attn.v_proj");
  replace(".cross_attn.out", ".encoder_attn.out_proj");
  replace(".attn_ln", ".self_attn_layer_norm");
  replace(".attn.query", ".self_attn.q_proj");
  replace(".attn.key", ".self_attn.k_proj");
  replace(".attn.value", ".self_attn.v_proj");
  replace(".attn.out", ".self_attn.out_proj");
  replace(".mlp_ln", ".final_layer_norm");
  replace(".mlp.0", ".fc1");
  replace(".mlp.2", ".fc2");
  replace("encoder.ln_post", "encoder.layer_norm");
  replace("decoder.ln.", "decoder.layer_norm.");
  return "model." + name;
}

// A tensor-runtime error's message without the stack trace it carries.
std::string runtime_message(const std::exception& e) {
  // c10::Error carries a backtrace in what(); that part is dropped here.
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}

// Reads a zip-format checkpoint into float32 contiguous tensors keyed by hf_name. Every failure
// becomes a message in error and an empty result; no exception escapes.
std::optional<WeightMap> read_pickle(const std::filesystem::path& path, std::string& error) {
  try {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    if (!in.read(magic, 4)) {
      error = "the file is empty or unreadable";
      return std::nullopt;
    }
    // What torch.save writes is a zip archive; anything else is not worth unpickling.
    if (std::string_view(magic, 4) != std::string_view("PK\x03\x04", 4)) {
      error = path.filename().string() + " is not a PyTorch checkpoint (no zip archive)";
      return std::nullopt;
    }
    // Our own reader: torch's pickle_load reads the OrderedDict that
    // transformers saves as None, and ours builds nothing but tensors.
    auto tensors = read_torch_checkpoint(path);
    // openai's checkpoints nest the tensors under "model_state_dict".
    const std::string nested = "model_state_dict.";
    // When any tensor is nested under the prefix, only nested tensors are kept and the prefix is
    // removed, so other entries of such a file are ignored.
    const bool has_nested = std::any_of(tensors.begin(), tensors.end(),
                                        [&](const auto& t) { return t.first.rfind(nested, 0) == 0; });
    WeightMap out;
    for (auto& [name, tensor] : tensors) {
      if (has_nested && name.rfind(nested, 0) != 0) continue;
      const std::string key = has_nested ? name.substr(nested.size()) : name;
      out[hf_name(key)] = tensor.to(at::kFloat).contiguous();
    }
    // A readable archive that yields no tensors at all is rejected here.
    if (out.empty()) {
      error = "the file does not hold a dictionary of tensors";
      return std::nullopt;
    }
    return out;
  } catch (const CheckpointError& e) {
    error = e.what();  // it names the file already
    return std::nullopt;
  } catch (const std::exception& e) {
    error = path.filename().string() + " cannot be read as a PyTorch checkpoint: " + runtime_message(e);
    return std::nullopt;
  }
}

// Fixed position table [length, channels]: channels / 2 frequencies falling geometrically from 1
// to 1/10000, with the sine half before the cosine half. For 512 channels the step is log(10000) /
// 255.
at::Tensor sinusoids(int64_t length, int64_t channels) {
  const double increment = std::log(10000.0) / static_cast<double>(channels / 2 - 1);
  const at::Tensor inv = at::exp(at::arange(channels / 2, at::kFloat) * -increment);
  const at::Tensor t = at::arange(length, at::kFloat).unsqueeze(1) * inv.unsqueeze(0);
  return at::cat({at::sin(t), at::cos(t)}, 1);
}

at::Tensor layer_norm(const at::Tensor& x, const Norm& n) {
  // Normalises over the last dimension with epsilon 1e-5.
  return at::layer_norm(x, {x.size(-1)}, n.w, n.b, 1e-5);
}

// Activations and biases stay float32; with bfloat16 weights only the
// product runs in bfloat16.
at::Tensor linear(const at::Tensor& x, const Linear& l) {
  // Same precision: one fused call. Otherwise x is cast for the product only, the product is cast
  // back, and the float32 bias is added after.
  if (x.scalar_type() == l.w.scalar_type()) return at::linear(x, l.w, l.b);
  at::Tensor y = at::linear(x.to(l.w.scalar_type()), l.w).to(x.scalar_type());
  return l.b.defined() ? y.add_(l.b) : y;
}

// Runs one public call; a tensor-runtime failure (a shape that does not fit,
// memory exhausted, a device error) is logged and gives `fallback`.
template <class Result, class Body>
Result guarded(const char* what, Result fallback, Body&& body) {
  // c10::Error derives from std::exception, so runtime failures end up here; the fallback is
  // returned by value.
  try {
    return body();
  } catch (const std::exception& e) {
    QLOG_ERROR("Whisper {} failed: {}", what, e.what());
    return fallback;
  }
}

}  // namespace

std::vector<float> AudioFeatures::to_vector() const {
  // Features that were never encoded give an empty vector.
  if (!data_) return {};
  c10::InferenceMode guard;
  // A CPU float32 copy of the encoder output, 1 × positions × width values in row-major order.
  const at::Tensor t = data_->x.to(at::kCPU, at::kFloat).contiguous();
  return {t.data_ptr<float>(), t.data_ptr<float>() + t.numel()};
}

namespace {

// Whether the weights hold exactly the layers and the sizes the config
// names, checked before anything is built from them. Empty when they do.
std::string check_weights_against(const WhisperDims& d, const WeightMap& weights) {
  for (const auto& [stack, expected] : {std::pair<std::string, int>{"encoder", d.n_audio_layer},
                                        std::pair<std::string, int>{"decoder", d.n_text_layer}}) {
    const std::string prefix = "model." + stack + ".layers.";
    std::vector<bool> seen;
    // The map is ordered, so lower_bound on the prefix followed by the prefix test visits exactly
    // the names in that layer stack.
    for (auto it = weights.lower_bound(prefix); it != weights.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      const std::string rest = it->first.substr(prefix.size());
      const auto dot = rest.find('.');
      const std::string index = rest.substr(0, dot);
      // An index must be 1 to 6 digits, which also keeps stoul below from throwing or overflowing.
      const bool number = !index.empty() && index.size() <= 6 &&
                          std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!number) return "unexpected tensor " + it->first;
      const std::size_t i = std::stoul(index);
      if (i >= static_cast<std::size_t>(expected))
        return "the weights hold more " + stack + " layers than the " + std::to_string(expected) +
               " config.json names";
      if (seen.size() <= i) seen.resize(i + 1, false);
      seen[i] = true;
    }
    // Counting distinct indices catches gaps: expecting 4 layers but finding 0, 1 and 3 gives 3
    // present and an error.
    const auto present = std::count(seen.begin(), seen.end(), true);
    if (present != expected)
      return "config.json names " + std::to_string(expected) + " " + stack + " layers, the weights hold " +
             std::to_string(present);
  }
  struct Expected {
    const char* name;
    std::vector<int64_t> shape;
  };
  const int64_t ns = d.n_audio_state, ts = d.n_text_state;
  // Only layer 0's MLP is checked here; the other layers are checked tensor by tensor when they
  // are built.
  for (const Expected& e : {Expected{"model.encoder.conv1.weight", {ns, d.n_mels, 3}},
                            Expected{"model.encoder.layers.0.fc1.weight", {d.n_audio_mlp, ns}},
                            Expected{"model.decoder.embed_tokens.weight", {d.n_vocab, ts}},
                            Expected{"model.decoder.embed_positions.weight", {d.n_text_ctx, ts}},
                            Expected{"model.decoder.layers.0.fc1.weight", {d.n_text_mlp, ts}}}) {
    const auto it = weights.find(e.name);
    if (it == weights.end()) return std::string("missing tensor ") + e.name;
    if (it->second.sizes() != at::IntArrayRef(e.shape))
      return std::string("tensor ") + e.name + " does not have the size config.json names";
  }
  return {};
}

}  // namespace

// Everything a loaded model owns. Weights are read-only after load, while the caches, step
// buffers, thread state and features' cross tensors change under mutex.
struct WhisperModel::Impl {
  WhisperDims dims;
  std::optional<WhisperTokenizer> tokenizer;
  std::vector<std::pair<int, int>> alignment_heads;
  at::Device device = at::kCPU;
  ComputePrecision precision = ComputePrecision::Float32;
  // Weight precision of the matrix products; biases, norms, the position tables and activations
  // stay float32.
  at::ScalarType dtype = at::kFloat;  // of the matrix-product weights; activations are float32
  // Set under the mutex by set_threads and read by the passes; non-positive requests never reach
  // them.
  std::atomic<int> encoder_threads{1};
  std::atomic<int> decoder_threads{1};
  bool adaptive_threads = true;
  FreeCores free_cores;
  // Recorded by encoder_thread_count and read under the mutex.
  int last_encoder_threads = 1;

  // A configured thread count cut to the cores other processes leave free:
  // parallel regions wait for their slowest thread, and a decoder step
  // synchronises at every product.
  int free_thread_count(int configured) {
    // Only adaptive CPU runs with more than one configured thread are cut. Example: 8 configured
    // and an estimate of 2.6 give lround 3; an estimate of 0 still gives 1.
    if (adaptive_threads && device.is_cpu() && configured > 1)
      return std::clamp(static_cast<int>(std::lround(free_cores.estimate())), 1, configured);
    return configured;
  }
  // Threads for the next encoder pass.
  int encoder_thread_count() {
    last_encoder_threads = free_thread_count(encoder_threads);
    return last_encoder_threads;
  }

  at::Tensor conv1_w, conv1_b, conv2_w, conv2_b, enc_pos;
  std::vector<EncoderLayer> enc;
  Norm enc_ln;
  at::Tensor tok_emb, dec_pos;
  std::vector<DecoderLayer> dec;
  Norm dec_ln;

  // Self-attention key/value cache per decoder layer: [rows, heads, n_text_ctx, head_dim].
  std::vector<at::Tensor> k_cache, v_cache, k_spare, v_spare;
  // Activations of one CPU step.
  std::vector<float> x_buf, t_buf, a_buf, qkv_buf, mlp_buf, scores_buf;
  // Guards the caches, buffers, thread bookkeeping and features' cross tensors for every public
  // pass.
  std::mutex mutex;

  at::TensorOptions opts() const { return at::TensorOptions().device(device).dtype(at::kFloat); }

  // Const on the model but fills the features object: once per features, for each decoder layer,
  // keys and values [heads, positions, head_dim] in the weight precision. Callers hold the mutex.
  void ensure_cross(AudioFeaturesData& f) const {
    if (!f.cross_k.empty()) return;
    const int64_t h = dims.n_text_head, dh = dims.n_text_state / dims.n_text_head;
    for (const DecoderLayer& l : dec) {
      const int64_t ctx = f.x.size(1);
      f.cross_k.push_back(linear(f.x, l.cross_k).view({ctx, h, dh}).transpose(0, 1).to(dtype).contiguous());
      f.cross_v.push_back(linear(f.x, l.cross_v).view({ctx, h, dh}).transpose(0, 1).to(dtype).contiguous());
    }
  }

  void ensure_cache(int64_t rows) {
    // Grows only when more rows are needed. Regrowing drops every cached position, which is safe
    // only because begin refills the cache from scratch.
    if (!k_cache.empty() && k_cache[0].size(0) >= rows) return;
    const int64_t h = dims.n_text_head, dh = dims.n_text_state / dims.n_text_head;
    k_cache.clear(), v_cache.clear(), k_spare.clear(), v_spare.clear();
    // Four uninitialised tensors per layer, each rows × heads × n_text_ctx × head_dim float32.
    for (int l = 0; l < dims.n_text_layer; ++l) {
      for (auto* v : {&k_cache, &v_cache, &k_spare, &v_spare})
        v->push_back(at::empty({rows, h, dims.n_text_ctx, dh}, opts()));
    }
  }

  at::Tensor encode(const at::Tensor& mel) const {
    const int64_t h = dims.n_audio_head, d = dims.n_audio_state, dh = d / h;
    // Input [1, bands, frames]. conv1 keeps the frame count and conv2 with stride 2 halves it, so
    // 3000 frames become 1500 positions.
    at::Tensor x = mel.to(device, at::kFloat).unsqueeze(0);
    x = at::gelu(at::conv1d(x, conv1_w, conv1_b, 1, 1));
    x = at::gelu(at::conv1d(x, conv2_w, conv2_b, 2, 1));
    x = x.permute({0, 2, 1}).add(enc_pos.narrow(0, 0, x.size(2))).contiguous();
    const int64_t t = x.size(1);
    // Queries in blocks: each block's scores stay in cache through the
    // softmax and the weighted sum instead of streaming heads × t × t floats.
    const int64_t block = std::clamp<int64_t>((4 << 20) / (4 * h * t), 16, t);
    at::Tensor o = at::empty({t, h, dh}, opts());
    for (const EncoderLayer& l : enc) {
      const at::Tensor qkv = linear(layer_norm(x, l.attn_ln), l.qkv).view({t, 3, h, dh});
      // No scaling by 1/sqrt(head_dim) here: fused_qkv already folded it into the query weights.
      const at::Tensor q = qkv.select(1, 0).transpose(0, 1).to(dtype);                  // [h, t, dh]
      const at::Tensor kt = qkv.select(1, 1).permute({1, 2, 0}).to(dtype).contiguous();  // [h, dh, t]
      const at::Tensor v = qkv.select(1, 2).transpose(0, 1).to(dtype).contiguous();     // [h, t, dh]
      for (int64_t b0 = 0; b0 < t; b0 += block) {
        const int64_t n = std::min(block, t - b0);
        at::Tensor w = at::matmul(q.narrow(1, b0, n), kt);
        if (dtype == at::kFloat) {
          // float32 scores are normalised in place in w; bfloat16 scores go through float32 for
          // the softmax and back.
          at::_softmax_out(w, w, -1, false);
        } else {
          w = at::softmax(w.to(at::kFloat), -1).to(dtype);
        }
        // o is [positions, heads, head_dim], so viewing it as [1, t, d] below concatenates the
        // heads.
        o.narrow(0, b0, n).copy_(at::matmul(w, v).transpose(0, 1));
      }
      // Pre-norm residual blocks: attention and MLP outputs are added into x in place.
      x.add_(linear(o.view({1, t, d}), l.out));
      x.add_(linear(at::gelu(linear(layer_norm(x, l.mlp_ln), l.fc1)), l.fc2));
    }
    return layer_norm(x, enc_ln);
  }

  // Decoder hidden states for `tokens` ([rows, n]) placed after `offset`
  // cached positions. Without a cache the sequence starts at 0 and stands
  // alone. `cross_qk` receives each layer's pre-softmax cross-attention
  // scores ([1, heads, rows*n, ctx]).
  at::Tensor decode_hidden(const at::Tensor& tokens, int64_t offset, bool use_cache, const AudioFeaturesData& f,
                           std::vector<at::Tensor>* cross_qk) {
    const int64_t rows = tokens.size(0), n = tokens.size(1);
    const int64_t h = dims.n_text_head, d = dims.n_text_state, dh = d / h;
    // The embedding may be bfloat16; x becomes float32 before positions offset..offset+n-1 are
    // added.
    at::Tensor x = at::embedding(tok_emb, tokens).to(at::kFloat).add_(dec_pos.narrow(0, offset, n));
    at::Tensor mask;
    // A single token may see every cached position, so it needs no mask. For n > 1, triu_ leaves
    // -inf only where column > row + offset: with offset 0 and n 3, row 0 sees column 0 and row 2
    // sees columns 0..2.
    if (n > 1) mask = at::full({n, offset + n}, -INFINITY, opts()).triu_(offset + 1);
    for (std::size_t li = 0; li < dec.size(); ++li) {
      const DecoderLayer& l = dec[li];
      const at::Tensor qkv = linear(layer_norm(x, l.attn_ln), l.qkv).view({rows, n, 3, h, dh}).permute({2, 0, 3, 1, 4});
      at::Tensor keys = qkv[1], values = qkv[2];
      // With the cache, this call's keys and values are stored for rows 0..rows-1 at positions
      // offset..offset+n-1, and attention covers all offset + n positions. Without it, only this
      // call's tokens are attended.
      if (use_cache) {
        k_cache[li].narrow(0, 0, rows).narrow(2, offset, n).copy_(keys);
        v_cache[li].narrow(0, 0, rows).narrow(2, offset, n).copy_(values);
        keys = k_cache[li].narrow(0, 0, rows).narrow(2, 0, offset + n);
        values = v_cache[li].narrow(0, 0, rows).narrow(2, 0, offset + n);
      }
      at::Tensor w = at::matmul(qkv[0], keys.transpose(-1, -2));
      if (mask.defined()) w.add_(mask);
      w = at::softmax(w, -1);
      x.add_(linear(at::matmul(w, values).transpose(1, 2).reshape({rows, n, d}), l.out));

      // Every row attends to the same audio: fold rows into the query axis.
      const at::Tensor q = linear(layer_norm(x, l.cross_ln), l.cross_q).view({1, rows * n, h, dh}).transpose(1, 2);
      at::Tensor c = at::matmul(q, f.cross_k[li].to(at::kFloat).transpose(1, 2).unsqueeze(0));
      // The recorded scores stay pre-softmax because softmax below returns a new tensor rather
      // than working in place.
      if (cross_qk) cross_qk->push_back(c);
      c = at::softmax(c, -1);
      x.add_(linear(at::matmul(c, f.cross_v[li].to(at::kFloat).unsqueeze(0)).transpose(1, 2).reshape({rows, n, d}),
                    l.cross_out));

      x.add_(linear(at::gelu(linear(layer_norm(x, l.mlp_ln), l.fc1)), l.fc2));
    }
    return layer_norm(x, dec_ln);
  }

  // Logits [rows, n_vocab] of hidden states [..., width]. The embedding is
  // read once per call in its stored layout: a transposed operand would be
  // repacked (tens of megabytes) at every step.
  at::Tensor logits_of(const at::Tensor& hidden) const {
    // The embedding [n_vocab, width] is multiplied in the embedding's precision and the logits are
    // returned as float32.
    const at::Tensor h = hidden.reshape({-1, hidden.size(-1)}).to(tok_emb.scalar_type());
    if (h.size(0) == 1) return at::mv(tok_emb, h[0]).unsqueeze(0).to(at::kFloat);
    return at::mm(tok_emb, h.t()).t().to(at::kFloat).contiguous();
  }

  // y (rows × out) = x (rows × in) · wᵀ + b, or y += that.
  static void matvec(const Linear& l, const float* x, int rows, float* y, bool accumulate = false) {
    // The weight is [out, in] and the bias must be float32; accumulate adds the product into y,
    // which the residual blocks use.
    const float* b = l.b.defined() ? l.b.data_ptr<float>() : nullptr;
    const int out = static_cast<int>(l.w.size(0)), in = static_cast<int>(l.w.size(1));
    if (l.w.scalar_type() == at::kBFloat16)
      kernels::matvec(reinterpret_cast<const uint16_t*>(l.w.data_ptr()), b, out, in, x, rows, y, accumulate);
    else
      kernels::matvec(l.w.data_ptr<float>(), b, out, in, x, rows, y, accumulate);
  }
  static void norm_rows(const float* x, int rows, const Norm& n, float* out) {
    kernels::layer_norm(x, rows, static_cast<int>(n.w.size(0)), n.w.data_ptr<float>(), n.b.data_ptr<float>(), out);
  }

  // One decoder step on the CPU: one new token per row at position
  // `offset`, logits (rows × n_vocab) written to `logits`. Each weight and
  // each cross-attention key and value is read once for all rows, straight
  // from its stored precision, into buffers that live as long as the model.
  void step_cpu(const int64_t* ids, int rows, int64_t offset, const AudioFeaturesData& f, float* logits) {
    const int d = dims.n_text_state, h = dims.n_text_head, dh = d / h, n_ctx = dims.n_text_ctx;
    const int ctx = static_cast<int>(f.cross_k[0].size(1));
    const int mlp = dims.n_text_mlp;
    x_buf.resize(static_cast<std::size_t>(rows) * d);
    t_buf.resize(static_cast<std::size_t>(rows) * d);
    a_buf.resize(static_cast<std::size_t>(rows) * d);
    qkv_buf.resize(static_cast<std::size_t>(rows) * 3 * d);
    mlp_buf.resize(static_cast<std::size_t>(rows) * mlp);
    // Large enough both for one row-head self-attention over offset + 1 positions at a time and
    // for every head's cross-attention scores side by side, which the parallel loop needs.
    scores_buf.resize(static_cast<std::size_t>(h) * rows * std::max<int64_t>(ctx, offset + 1));
    float* x = x_buf.data();
    float* t = t_buf.data();
    float* a = a_buf.data();
    const float* pos = dec_pos.data_ptr<float>() + offset * d;
    for (int r = 0; r < rows; ++r) {
      float* xr = x + static_cast<std::size_t>(r) * d;
      if (tok_emb.scalar_type() == at::kBFloat16) {
        // A bfloat16 embedding is widened element by element into float32.
        const auto* e = reinterpret_cast<const uint16_t*>(tok_emb.data_ptr()) + ids[r] * d;
        for (int i = 0; i < d; ++i) xr[i] = kernels::from_bf16(e[i]) + pos[i];
      } else {
        const float* e = tok_emb.data_ptr<float>() + ids[r] * d;
        for (int i = 0; i < d; ++i) xr[i] = e[i] + pos[i];
      }
    }
    const bool bf16_cross = f.cross_k[0].scalar_type() == at::kBFloat16;
    const int threads = omp_get_max_threads();
    for (std::size_t li = 0; li < dec.size(); ++li) {
      const DecoderLayer& l = dec[li];
      norm_rows(x, rows, l.attn_ln, t);
      matvec(l.qkv, t, rows, qkv_buf.data());
      float* kc = k_cache[li].data_ptr<float>();
      float* vc = v_cache[li].data_ptr<float>();
      for (int r = 0; r < rows; ++r)
        for (int hh = 0; hh < h; ++hh) {
          const float* src = qkv_buf.data() + static_cast<std::size_t>(r) * 3 * d + hh * dh;
          // Cache layout [row][head][position][head_dim], matching the tensors ensure_cache
          // allocates.
          const std::size_t at = ((static_cast<std::size_t>(r) * h + hh) * n_ctx + offset) * dh;
          std::copy(src + d, src + d + dh, kc + at);
          std::copy(src + 2 * d, src + 2 * d + dh, vc + at);
        }
      const int len = static_cast<int>(offset + 1);
      for (int r = 0; r < rows; ++r)
        for (int hh = 0; hh < h; ++hh) {
          const std::size_t head = (static_cast<std::size_t>(r) * h + hh) * n_ctx * dh;
          // Each row and head attends its query (rows of the fused buffer are 3 × d apart) to
          // positions 0..offset of its own cache, writing that head's slice of a.
          kernels::attend(qkv_buf.data() + static_cast<std::size_t>(r) * 3 * d + hh * dh, 3 * d, 1, kc + head,
                          vc + head, dh, len, dh, scores_buf.data(), a + static_cast<std::size_t>(r) * d + hh * dh, d);
        }
      // Accumulate: the attention output is added into x as the residual.
      matvec(l.out, a, rows, x, true);

      norm_rows(x, rows, l.cross_ln, t);
      // The fused buffer is free again and now holds the cross-attention queries, d apart.
      float* q = qkv_buf.data();
      matvec(l.cross_q, t, rows, q);
      const void* ck = f.cross_k[li].data_ptr();
      const void* cv = f.cross_v[li].data_ptr();
      // Heads are independent: with two threads each reads half the keys and values.
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
      for (int hh = 0; hh < h; ++hh) {
        float* scores = scores_buf.data() + static_cast<std::size_t>(hh) * rows * ctx;
        const std::size_t head = static_cast<std::size_t>(hh) * ctx * dh;
        if (bf16_cross)
          kernels::attend(q + hh * dh, d, rows, static_cast<const uint16_t*>(ck) + head,
                          static_cast<const uint16_t*>(cv) + head, dh, ctx, dh, scores, a + hh * dh, d);
        else
          kernels::attend(q + hh * dh, d, rows, static_cast<const float*>(ck) + head,
                          static_cast<const float*>(cv) + head, dh, ctx, dh, scores, a + hh * dh, d);
      }
      matvec(l.cross_out, a, rows, x, true);

      norm_rows(x, rows, l.mlp_ln, t);
      matvec(l.fc1, t, rows, mlp_buf.data());
      // mlp_buf holds exactly rows × mlp values after the resize, so the whole buffer is
      // activated.
      kernels::gelu(mlp_buf.data(), mlp_buf.size());
      matvec(l.fc2, mlp_buf.data(), rows, x, true);
    }
    norm_rows(x, rows, dec_ln, t);
    // The output projection is the token embedding with no bias, giving rows × n_vocab logits.
    matvec(Linear{tok_emb, at::Tensor()}, t, rows, logits);
  }

  at::Tensor token_tensor(const std::vector<int>& tokens, int64_t rows = 1) const {
    std::vector<int64_t> ids(tokens.begin(), tokens.end());
    // [rows, len] int64 on the model's device, each row holding the same tokens.
    return at::tensor(ids, at::kLong).view({1, -1}).expand({rows, -1}).contiguous().to(device);
  }
};

namespace {

// The decoder with its cache over one window, for the decoding strategies.
template <class Model>
class TorchDecoder final : public DecoderBackend {
 public:
  // Holds references to the model's Impl and to the features, so it must not outlive the locked
  // scope that creates it.
  TorchDecoder(Model& m, const AudioFeaturesData& f) : m_(m), f_(f) {}

  int n_vocab() const override { return m_.dims.n_vocab; }
  int n_text_ctx() const override { return m_.dims.n_text_ctx; }

  void begin(int rows, const std::vector<int>& initial, int probe, std::vector<float>& last,
             std::vector<float>& at_probe) override {
    rows_ = rows;
    m_.ensure_cache(rows);
    // Prefills every initial token for row 0 only through the cached path.
    const at::Tensor hidden = m_.decode_hidden(m_.token_tensor(initial), 0, true, f_, nullptr);
    const int64_t n = static_cast<int64_t>(initial.size());
    // Both wanted positions go through one logits_of call: row 0 is the last initial token, row 1
    // the probe position.
    const at::Tensor picked = m_.logits_of(at::stack({hidden[0][n - 1], hidden[0][probe]})).cpu().contiguous();
    const float* p = picked.data_ptr<float>();
    last.assign(p, p + n_vocab());
    at_probe.assign(p + n_vocab(), p + 2 * n_vocab());
    // Row 0's n cached positions are copied into every other row, so all rows start from the same
    // state.
    for (std::size_t l = 0; l < m_.k_cache.size(); ++l)
      for (int r = 1; r < rows; ++r) {
        m_.k_cache[l][r].narrow(1, 0, n).copy_(m_.k_cache[l][0].narrow(1, 0, n));
        m_.v_cache[l][r].narrow(1, 0, n).copy_(m_.v_cache[l][0].narrow(1, 0, n));
      }
    length_ = n;
  }

  void step(const std::vector<int>& tokens, std::vector<float>& logits) override {
    // int64 copies of the tokens, since the backends index with 64-bit ids.
    if (ids_.size() != tokens.size()) ids_.resize(tokens.size());
    std::copy(tokens.begin(), tokens.end(), ids_.begin());
    if (m_.device.is_cpu()) {
      // The CPU path writes the logits straight into the caller's buffer; length_ advances after
      // either path so the next token lands one position further.
      m_.step_cpu(ids_.data(), rows_, length_, f_, logits.data());
      ++length_;
      return;
    }
    const at::Tensor t = at::from_blob(ids_.data(), {rows_, 1}, at::kLong).to(m_.device);
    const at::Tensor hidden = m_.decode_hidden(t, length_, true, f_, nullptr);
    ++length_;
    const at::Tensor h = hidden.view({rows_, -1});
    at::from_blob(logits.data(), {rows_, n_vocab()}, at::kFloat).copy_(m_.logits_of(h).cpu());
  }

  void reorder(const std::vector<int>& source) override {
    // An identity order needs no copy; in beam search that is common once beams stabilise.
    bool identity = true;
    for (int i = 0; i < rows_; ++i) identity = identity && source[i] == i;
    if (identity) return;
    for (std::size_t l = 0; l < m_.k_cache.size(); ++l) {
      for (int i = 0; i < rows_; ++i) {
        // Copied into the spares and swapped, so a source row is read intact even if another row
        // in the same reorder is its destination. Example: source {0, 0, 2} makes row 1 a copy of
        // row 0.
        m_.k_spare[l][i].narrow(1, 0, length_).copy_(m_.k_cache[l][source[i]].narrow(1, 0, length_));
        m_.v_spare[l][i].narrow(1, 0, length_).copy_(m_.v_cache[l][source[i]].narrow(1, 0, length_));
      }
    }
    std::swap(m_.k_cache, m_.k_spare);
    std::swap(m_.v_cache, m_.v_spare);
  }

  std::vector<int> sample(const std::vector<float>& logits, int rows, double temperature) override {
    // The same operations as a categorical distribution over logits / T.
    at::Tensor l = at::from_blob(const_cast<float*>(logits.data()), {rows, n_vocab()}, at::kFloat).div(temperature);
    l = l - l.logsumexp(-1, true);
    const at::Tensor probs = at::softmax(l, -1);
    // One draw per row.
    const at::Tensor picked = at::multinomial(probs, 1, true).contiguous();
    std::vector<int> out(rows);
    for (int r = 0; r < rows; ++r) out[r] = static_cast<int>(picked.data_ptr<int64_t>()[r]);
    return out;
  }

 private:
  Model& m_;
  const AudioFeaturesData& f_;
  int rows_ = 1;
  int64_t length_ = 0;
  std::vector<int64_t> ids_;
};

}  // namespace

WhisperModel::WhisperModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WhisperModel::~WhisperModel() = default;

const WhisperDims& WhisperModel::dims() const { return impl_->dims; }
// Always set once load has returned a model.
const WhisperTokenizer& WhisperModel::tokenizer() const { return *impl_->tokenizer; }
bool WhisperModel::is_multilingual() const { return impl_->tokenizer->multilingual(); }
int WhisperModel::num_languages() const { return impl_->tokenizer->num_languages(); }
std::string WhisperModel::device() const { return impl_->device.is_cuda() ? "cuda" : "cpu"; }
ComputePrecision WhisperModel::precision() const { return impl_->precision; }
const std::vector<std::pair<int, int>>& WhisperModel::alignment_heads() const { return impl_->alignment_heads; }

int WhisperModel::last_encoder_threads() const {
  // Also reads the count recorded by the last encoding.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->last_encoder_threads;
}

void WhisperModel::set_threads(int encoder_threads, int decoder_threads, std::optional<bool> adaptive) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Non-positive counts and an absent adaptive flag leave the current settings untouched.
  if (adaptive) impl_->adaptive_threads = *adaptive;
  if (encoder_threads > 0) impl_->encoder_threads = encoder_threads;
  if (decoder_threads > 0) impl_->decoder_threads = decoder_threads;
}

void WhisperModel::seed(uint64_t seed) {
  // Seeds the process-wide default CPU generator, which every CPU-side draw uses, under that
  // generator's own mutex.
  auto gen = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(gen.mutex());
  gen.set_current_seed(seed);
}

// Steps in order: config dimensions, tokenizer sized by n_vocab, alignment heads, device,
// precision, thread counts, then weights read, checked and built. Every failure goes through fail,
// which logs, fills error and returns null.
std::shared_ptr<WhisperModel> WhisperModel::load(const std::filesystem::path& folder, const LoadOptions& options,
                                                 std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<WhisperModel> {
    QLOG_ERROR("Cannot load the Whisper model from {}: {}", folder.string(), why);
    if (error) *error = why;
    return nullptr;
  };
  std::string err;
  keep_large_blocks_in_heap();
  auto impl = std::make_unique<Impl>();
  auto dims = read_whisper_dims(folder / "config.json", &err);
  if (!dims) return fail(err);
  impl->dims = *dims;
  const WhisperDims& d = impl->dims;

  impl->tokenizer = WhisperTokenizer::load(folder, d.n_vocab, &err);
  if (!impl->tokenizer) return fail(err);

  // Heads whose cross-attention follows the speech; by default every head
  // of the upper half of the decoder.
  if (auto gen = read_json_file(folder / "generation_config.json"); gen && gen->contains("alignment_heads")) {
    try {
      for (const auto& pair : gen->at("alignment_heads"))
        impl->alignment_heads.emplace_back(pair.at(0).get<int>(), pair.at(1).get<int>());
    } catch (const std::exception&) {
      impl->alignment_heads.clear();
    }
  }
  impl->alignment_heads.erase(std::remove_if(impl->alignment_heads.begin(), impl->alignment_heads.end(),
                                             [&](const auto& p) {
                                               return p.first < 0 || p.first >= d.n_text_layer || p.second < 0 ||
                                                      p.second >= d.n_text_head;
                                             }),
                              impl->alignment_heads.end());
  // Default when nothing valid remains: every head of the upper half, e.g. 4 layers of 6 heads
  // give layers 2 and 3, 12 pairs.
  if (impl->alignment_heads.empty())
    for (int l = d.n_text_layer / 2; l < d.n_text_layer; ++l)
      for (int h = 0; h < d.n_text_head; ++h) impl->alignment_heads.emplace_back(l, h);
  // Sorted by layer, then head; find_alignment stacks head scores in this order.
  std::sort(impl->alignment_heads.begin(), impl->alignment_heads.end());

  // Only "cuda" and "cpu" are accepted.
  if (options.device == "cuda") {
    if (!torch::cuda::is_available()) return fail("CUDA was asked for but is not available");
    impl->device = at::Device(at::kCUDA);
  } else if (options.device != "cpu") {
    return fail("unknown device " + options.device);
  }
  const ComputePrecision precision = resolve_precision(options.precision, options.device);
  impl->precision = precision;
  impl->dtype = precision == ComputePrecision::BFloat16 ? at::kBFloat16 : at::kFloat;

  // Unset encoder threads default to the hardware thread count; decoder threads are at least 1.
  impl->encoder_threads = options.threads > 0 ? options.threads
                                              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  impl->decoder_threads = std::max(1, options.decoder_threads);
  impl->adaptive_threads = options.adaptive_threads;

  // Tensors built while loading carry no autograd state.
  c10::InferenceMode guard;
  // Weights from outside may still make the runtime fail (memory, shapes):
  // that is one message, never an escaping exception.
  try {
    std::optional<WeightMap> weights;
    // safetensors is preferred when both files exist, and its names are mapped through hf_name as
    // well.
    if (std::filesystem::exists(folder / "model.safetensors")) {
      weights = read_safetensors_weights(folder / "model.safetensors", err, hf_name);
    } else if (std::filesystem::exists(folder / "pytorch_model.bin")) {
      weights = read_pickle(folder / "pytorch_model.bin", err);
    } else {
      return fail("neither model.safetensors nor pytorch_model.bin is present");
    }
    if (!weights) return fail(err);
    if (const std::string mismatch = check_weights_against(d, *weights); !mismatch.empty()) return fail(mismatch);

    std::string missing;
    // Records only the first problem and returns an undefined tensor, so building continues and a
    // single message is reported afterwards.
    auto get = [&](const std::string& name, std::vector<int64_t> shape) -> at::Tensor {
      auto it = weights->find(name);
      if (it == weights->end()) {
        if (missing.empty()) missing = "missing tensor " + name;
        return {};
      }
      if (it->second.sizes() != at::IntArrayRef(shape)) {
        if (missing.empty()) missing = "tensor " + name + " has an unexpected shape";
        return {};
      }
      return it->second;
    };
    const at::TensorOptions o = impl->opts();
    const at::TensorOptions wo = o.dtype(impl->dtype);
    // place keeps float32 (biases, norms, positions); place_w uses the weight precision. linear
    // and matvec rely on biases being float32.
    auto place = [&](const at::Tensor& t) { return t.defined() ? t.to(o).contiguous() : t; };
    auto place_w = [&](const at::Tensor& t) { return t.defined() ? t.to(wo).contiguous() : t; };
    auto lin = [&](const std::string& p, int64_t out, int64_t in, bool bias) {
      return Linear{get(p + ".weight", {out, in}), bias ? get(p + ".bias", {out}) : at::Tensor()};
    };
    auto norm = [&](const std::string& p, int64_t n) { return Norm{get(p + ".weight", {n}), get(p + ".bias", {n})}; };
    // One product for queries, keys and values; the attention scale folded
    // into the queries; keys carry no bias.
    auto fused_qkv = [&](const std::string& p, int64_t n, int64_t heads) {
      // Queries, keys and values stacked row-wise into one [3n, n] product, with a zero bias for
      // the keys. With width 512 and 8 heads the scale is 1/sqrt(64) = 0.125. Any missing part
      // yields an undefined Linear, which the checks after building report.
      const Linear q = lin(p + ".q_proj", n, n, true), k = lin(p + ".k_proj", n, n, false),
                   v = lin(p + ".v_proj", n, n, true);
      if (!q.w.defined() || !k.w.defined() || !v.w.defined() || !q.b.defined() || !v.b.defined()) return Linear{};
      const double scale = 1.0 / std::sqrt(static_cast<double>(n / heads));
      return Linear{place_w(at::cat({q.w * scale, k.w, v.w})), place(at::cat({q.b * scale, at::zeros_like(q.b), v.b}))};
    };
    auto placed = [&](Linear l) { return Linear{place_w(l.w), place(l.b)}; };
    auto placed_norm = [&](Norm n) { return Norm{place(n.w), place(n.b)}; };

    const int64_t ns = d.n_audio_state, ts = d.n_text_state;
    impl->conv1_w = place(get("model.encoder.conv1.weight", {ns, d.n_mels, 3}));
    impl->conv1_b = place(get("model.encoder.conv1.bias", {ns}));
    impl->conv2_w = place(get("model.encoder.conv2.weight", {ns, ns, 3}));
    impl->conv2_b = place(get("model.encoder.conv2.bias", {ns}));
    // A stored encoder position table is used when present, otherwise sinusoids.
    if (weights->count("model.encoder.embed_positions.weight"))
      impl->enc_pos = place(get("model.encoder.embed_positions.weight", {d.n_audio_ctx, ns}));
    else
      impl->enc_pos = place(sinusoids(d.n_audio_ctx, ns));
    for (int i = 0; i < d.n_audio_layer; ++i) {
      const std::string p = "model.encoder.layers." + std::to_string(i);
      EncoderLayer l;
      l.attn_ln = placed_norm(norm(p + ".self_attn_layer_norm", ns));
      l.qkv = fused_qkv(p + ".self_attn", ns, d.n_audio_head);
      l.out = placed(lin(p + ".self_attn.out_proj", ns, ns, true));
      l.mlp_ln = placed_norm(norm(p + ".final_layer_norm", ns));
      l.fc1 = placed(lin(p + ".fc1", d.n_audio_mlp, ns, true));
      l.fc2 = placed(lin(p + ".fc2", ns, d.n_audio_mlp, true));
      impl->enc.push_back(std::move(l));
    }
    impl->enc_ln = placed_norm(norm("model.encoder.layer_norm", ns));

    impl->tok_emb = place_w(get("model.decoder.embed_tokens.weight", {d.n_vocab, ts}));
    impl->dec_pos = place(get("model.decoder.embed_positions.weight", {d.n_text_ctx, ts}));
    for (int i = 0; i < d.n_text_layer; ++i) {
      const std::string p = "model.decoder.layers." + std::to_string(i);
      DecoderLayer l;
      l.attn_ln = placed_norm(norm(p + ".self_attn_layer_norm", ts));
      l.qkv = fused_qkv(p + ".self_attn", ts, d.n_text_head);
      l.out = placed(lin(p + ".self_attn.out_proj", ts, ts, true));
      l.cross_ln = placed_norm(norm(p + ".encoder_attn_layer_norm", ts));
      const double scale = 1.0 / std::sqrt(static_cast<double>(ts / d.n_text_head));
      const Linear cq = lin(p + ".encoder_attn.q_proj", ts, ts, true);
      // Left undefined when the query projection is incomplete; caught by the check after
      // building.
      if (cq.w.defined() && cq.b.defined()) l.cross_q = Linear{place_w(cq.w * scale), place(cq.b * scale)};
      l.cross_k = placed(lin(p + ".encoder_attn.k_proj", ts, ts, false));
      l.cross_v = placed(lin(p + ".encoder_attn.v_proj", ts, ts, true));
      l.cross_out = placed(lin(p + ".encoder_attn.out_proj", ts, ts, true));
      l.mlp_ln = placed_norm(norm(p + ".final_layer_norm", ts));
      l.fc1 = placed(lin(p + ".fc1", d.n_text_mlp, ts, true));
      l.fc2 = placed(lin(p + ".fc2", ts, d.n_text_mlp, true));
      impl->dec.push_back(std::move(l));
    }
    impl->dec_ln = placed_norm(norm("model.decoder.layer_norm", ts));
    // Missing or misshapen tensors are reported before the incomplete-attention checks.
    if (!missing.empty()) return fail(missing);
    for (const auto& l : impl->dec)
      if (!l.qkv.w.defined() || !l.cross_q.w.defined()) return fail("incomplete decoder attention weights");
    for (const auto& l : impl->enc)
      if (!l.qkv.w.defined()) return fail("incomplete encoder attention weights");

    QLOG_INFO("Loaded the Whisper model from {} ({}, {} layers of width {}, {} on {})", folder.string(),
              impl->tokenizer->multilingual() ? "multilingual" : "English-only", d.n_text_layer, ts,
              precision == ComputePrecision::BFloat16 ? "bfloat16" : "float32", impl->device.str());
    return std::shared_ptr<WhisperModel>(new WhisperModel(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(runtime_message(e));
  }
}

AudioFeatures WhisperModel::encode(const MelSpectrogram& window) const {
  // The band count must match the model and the data must hold exactly bands × frames values.
  if (window.n_mels != impl_->dims.n_mels ||
      window.data.size() != static_cast<std::size_t>(window.n_mels) * window.n_frames) {
    QLOG_ERROR("The Whisper model needs {} mel bands, got a spectrogram with {}", impl_->dims.n_mels, window.n_mels);
    return {};
  }
  return guarded("encoding", AudioFeatures(), [&] {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    c10::InferenceMode guard;
    ThreadScope threads(impl_->encoder_thread_count());
    // conv2 halves the frame count, so 2 × n_audio_ctx frames (3000 for 1500 positions) fill the
    // encoder exactly.
    const int frames = 2 * impl_->dims.n_audio_ctx;
    const MelSpectrogram m = window.n_frames == frames ? window : pad_or_trim(window, frames);
    const at::Tensor mel =
        at::from_blob(const_cast<float*>(m.data.data()), {m.n_mels, m.n_frames}, at::kFloat);
    AudioFeatures out;
    out.data_ = std::make_shared<AudioFeaturesData>();
    // Compared by owns(), so features from another model are rejected rather than misread.
    out.data_->owner = impl_.get();
    out.data_->x = impl_->encode(mel);
    return out;
  });
}

bool WhisperModel::owns(const AudioFeatures& audio) const {
  // Empty features fail without a log entry; foreign ones are logged.
  if (audio.empty()) return false;
  if (audio.data_->owner != impl_.get()) {
    QLOG_ERROR("Audio features encoded by another Whisper model were passed in");
    return false;
  }
  return true;
}

std::vector<float> WhisperModel::logits(const std::vector<int>& tokens, const AudioFeatures& audio) const {
  if (tokens.empty() || !owns(audio)) return {};
  // At most n_text_ctx tokens, each a valid id, since the position table and embedding are indexed
  // by them.
  if (static_cast<int>(tokens.size()) > impl_->dims.n_text_ctx ||
      std::any_of(tokens.begin(), tokens.end(), [&](int t) { return t < 0 || t >= impl_->dims.n_vocab; })) {
    QLOG_ERROR("Token sequence outside the Whisper model's vocabulary or context");
    return {};
  }
  return guarded("decoder pass", std::vector<float>(), [&] {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    c10::InferenceMode guard;
    ThreadScope threads(impl_->free_thread_count(impl_->decoder_threads));
    impl_->ensure_cross(*audio.data_);
    // The full sequence is decoded without the cache; the result is n × n_vocab logits in
    // row-major order.
    const at::Tensor hidden = impl_->decode_hidden(impl_->token_tensor(tokens), 0, false, *audio.data_, nullptr);
    const at::Tensor l = impl_->logits_of(hidden[0]).cpu().contiguous();
    return std::vector<float>(l.data_ptr<float>(), l.data_ptr<float>() + l.numel());
  });
}

LanguageDetection WhisperModel::detect_language(const AudioFeatures& audio) const {
  LanguageDetection out;
  const WhisperTokenizer& tok = *impl_->tokenizer;
  // An English-only model always reports "en" without looking at the audio.
  if (!tok.multilingual()) {
    out.language = "en";
    return out;
  }
  if (!owns(audio)) return out;
  // Logits after the start-of-transcript token alone; a failed pass leaves the language empty.
  const std::vector<float> l = logits({tok.sot()}, audio);
  if (l.empty()) return out;
  const std::vector<int> ids = tok.all_language_tokens();
  const std::vector<std::string> codes = tok.all_language_codes();
  float m = -INFINITY;
  for (int id : ids) m = std::max(m, l[id]);
  double sum = 0;
  // Softmax over the language tokens only, shifted by their maximum; probabilities follow the
  // tokenizer's language order.
  for (int id : ids) sum += std::exp(static_cast<double>(l[id]) - m);
  std::size_t best = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out.probabilities.emplace_back(codes[i], std::exp(static_cast<double>(l[ids[i]]) - m) / sum);
    // Only a strictly larger logit replaces best, so ties go to the earlier language.
    if (l[ids[i]] > l[ids[best]]) best = i;
  }
  out.language = codes[best];
  return out;
}

std::optional<DecodingResult> WhisperModel::decode(const AudioFeatures& audio, const DecodingOptions& options,
                                                   const std::function<bool()>& cancelled) const {
  if (!owns(audio)) return std::nullopt;
  const WhisperTokenizer& tok = *impl_->tokenizer;
  std::string language;
  if (!options.language.empty()) {
    auto code = whisper_language_code(options.language);
    // For English-only models the code only has to be known; multilingual ones also need its
    // language token.
    if (!code || (tok.multilingual() && !tok.language_token(*code))) {
      QLOG_ERROR("Unsupported language for this Whisper model: {}", options.language);
      return std::nullopt;
    }
    language = *code;
  } else {
    // Detection runs before the lock below because logits() takes the same non-recursive mutex.
    language = tok.multilingual() ? detect_language(audio).language : "en";
  }
  if (options.task != "transcribe" && options.task != "translate") {
    QLOG_ERROR("Unknown Whisper task: {}", options.task);
    return std::nullopt;
  }
  return guarded("decoding", std::optional<DecodingResult>(), [&] {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    c10::InferenceMode guard;
    ThreadScope threads(impl_->free_thread_count(impl_->decoder_threads));
    impl_->ensure_cross(*audio.data_);
    // Lives only inside the locked scope, as it works on the shared caches.
    TorchDecoder<Impl> backend(*impl_, *audio.data_);
    return run_decoding(backend, tok, options, language, cancelled);
  });
}

std::vector<WordTiming> WhisperModel::find_alignment(const std::vector<int>& text_tokens, const AudioFeatures& audio,
                                                     int num_frames, const std::string& language,
                                                     const WordTimestampOptions& options, std::vector<double>* cost) const {
  if (text_tokens.empty() || !owns(audio)) return {};
  const WhisperTokenizer& tok = *impl_->tokenizer;
  const std::string code = whisper_language_code(language).value_or(language);
  // Sequence fed to the decoder: start-of-transcript sequence, no-timestamps, the text tokens, end
  // of text.
  std::vector<int> tokens = tok.sot_sequence(code, options.task);
  const int sot_len = static_cast<int>(tokens.size());
  tokens.push_back(tok.no_timestamps());
  tokens.insert(tokens.end(), text_tokens.begin(), text_tokens.end());
  tokens.push_back(tok.eot());
  const int n = static_cast<int>(tokens.size());
  if (n > impl_->dims.n_text_ctx ||
      std::any_of(text_tokens.begin(), text_tokens.end(), [&](int t) { return t < 0 || t >= tok.eot(); })) {
    QLOG_ERROR("Cannot align {} tokens: not text tokens of one window", text_tokens.size());
    return {};
  }

  std::vector<float> qk;
  std::vector<double> token_probs;
  // Mel frames to encoder positions: 1000 frames become 500, clamped to 1..n_audio_ctx.
  const int frames = std::clamp(num_frames / 2, 1, impl_->dims.n_audio_ctx);
  const int heads = static_cast<int>(impl_->alignment_heads.size());
  const bool ok = guarded("alignment", false, [&] {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    c10::InferenceMode guard;
    ThreadScope threads(impl_->free_thread_count(impl_->decoder_threads));
    impl_->ensure_cross(*audio.data_);
    std::vector<at::Tensor> layers_qk;
    const at::Tensor hidden = impl_->decode_hidden(impl_->token_tensor(tokens), 0, false, *audio.data_, &layers_qk);
    // Position sot_len holds no-timestamps, so row i predicts text token i; the softmax covers
    // only ids below end of text.
    const at::Tensor logits = impl_->logits_of(hidden[0].narrow(0, sot_len, static_cast<int64_t>(text_tokens.size())));
    const at::Tensor probs = at::softmax(logits.narrow(1, 0, tok.eot()), -1).cpu().contiguous();
    for (std::size_t i = 0; i < text_tokens.size(); ++i)
      token_probs.push_back(probs[static_cast<int64_t>(i)][text_tokens[i]].item<float>());
    std::vector<at::Tensor> picked;
    // Each alignment head's pre-softmax scores [tokens, positions]; stacked in the sorted head
    // order, then cut to the audio's positions.
    for (const auto& [layer, head] : impl_->alignment_heads) picked.push_back(layers_qk[layer][0][head]);
    const at::Tensor w = at::stack(picked).narrow(2, 0, frames).to(at::kCPU, at::kFloat).contiguous();
    qk.assign(w.data_ptr<float>(), w.data_ptr<float>() + w.numel());
    return true;
  });
  if (!ok) return {};
  // The cost covers tokens sot_len..n-1, and the warping runs over n - 1 - sot_len rows: the text
  // tokens plus end of text, matching with_eot below.
  std::vector<double> matrix = alignment_cost(qk, heads, n, frames, sot_len, n - 1, options.median_filter_width);
  const WarpingPath path = dynamic_time_warping(matrix, n - 1 - sot_len, frames);
  if (cost) *cost = std::move(matrix);
  std::vector<int> with_eot = text_tokens;
  with_eot.push_back(tok.eot());
  const auto split = tok.split_to_word_tokens(with_eot, code);
  return timings_from_path(split.words, split.tokens, path, token_probs);
}

void WhisperModel::add_word_timestamps(std::vector<TimedSegment>& segments, const AudioFeatures& audio, int num_frames,
                                       double time_offset, const std::string& language, double& last_speech_timestamp,
                                       const WordTimestampOptions& options) const {
  // Every segment's text tokens (timestamps and specials dropped) are aligned in one pass, then
  // spread back over the segments; last_speech_timestamp is read and updated.
  if (segments.empty()) return;
  const int eot = impl_->tokenizer->eot();
  std::vector<int> text_tokens;
  for (const auto& s : segments)
    for (int t : s.tokens)
      if (t < eot) text_tokens.push_back(t);
  std::vector<WordTiming> alignment =
      find_alignment(text_tokens, audio, num_frames, language, options);
  assign_word_timestamps(segments, std::move(alignment), time_offset, eot, options.prepend_punctuations,
                         options.append_punctuations, last_speech_timestamp);
}

}  // namespace vantrel::models
