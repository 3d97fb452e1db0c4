/*
 * Turns mono audio into speaker embeddings with an ECAPA-TDNN network whose sizes come from a
 * hyperparameter file and whose weights come from a checkpoint. Loading reads the configuration,
 * then checks every expected weight's shape, builds the log-mel front end, works out the shortest
 * usable input, reads the tensors (folding each batch norm into a scale and shift), and optionally
 * lowers the large pointwise weights to bfloat16. Embedding computes each stretch's normalised
 * features on the CPU and sorts them longest first. It then runs padded batches through forward,
 * where frame masks and per-stretch reflected edges keep padding out of every result.
 */
#include "models/ecapa_model.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/cuda.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>

#include "core/logger.h"
#include "models/torch_checkpoint.h"
#include "models/thread_scope.h"

namespace vantrel::models {
namespace {

std::string runtime_message(const std::exception& e) {
  // A c10 error's what() carries a backtrace; only its message goes into user-facing reasons.
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}

struct Conv {
  at::Tensor w, b;  // [out, in, k], [out]
  at::Tensor w2;    // [out, in] of a pointwise one, in the product's precision
  int dilation = 1;
  // Same-length padding for an odd kernel: k = 3 and dilation 2 give 2·2/2 = 2 frames on each
  // side.
  int pad() const { return dilation * static_cast<int>(w.size(2) - 1) / 2; }
};
// Batch norm in inference: a per-channel scale and shift.
struct Norm {
  at::Tensor scale, shift;
};
struct Tdnn {
  Conv conv;
  Norm norm;
};
struct SeRes2Net {
  Tdnn tdnn1, tdnn2;
  std::vector<Tdnn> res2net;
  Conv se1, se2;
  std::optional<Conv> shortcut;
};

using WeightMap = std::map<std::string, at::Tensor>;

// Hands out checkpoint tensors by name, refusing absent names and unexpected shapes, as contiguous
// float32 on the model's device.
class Weights {
 public:
  Weights(WeightMap map, at::Device device) : map_(std::move(map)), device_(device) {}
  at::Tensor take(const std::string& name, std::vector<int64_t> shape) {
    auto it = map_.find(name);
    if (it == map_.end()) throw std::runtime_error("the checkpoint lacks " + name);
    if (it->second.sizes() != at::IntArrayRef(shape)) {
      std::ostringstream got;
      got << it->second.sizes();
      throw std::runtime_error(name + " has the shape " + got.str() + ", which the hyperparameters do not give");
    }
    return it->second.to(at::kFloat).contiguous().to(device_);
  }
  Conv conv(const std::string& prefix, int in, int out, int k, int dilation) {
    Conv c{take(prefix + ".weight", {out, in, k}), take(prefix + ".bias", {out}), {}, dilation};
    // Kernel size 1 also keeps an [out, in] copy so that pointwise can use a matrix product; for
    // other kernels w2 stays undefined.
    if (k == 1) c.w2 = c.w.squeeze(2).contiguous();
    return c;
  }
  Norm norm(const std::string& prefix, int channels) {
    const at::Tensor w = take(prefix + ".weight", {channels}), b = take(prefix + ".bias", {channels});
    const at::Tensor mean = take(prefix + ".running_mean", {channels}), var = take(prefix + ".running_var", {channels});
    // Inference batch norm (x − mean)/√(var + 1e−5)·w + b rewritten as x·scale + shift.
    const at::Tensor scale = w / at::sqrt(var + 1e-5);
    return Norm{scale, b - mean * scale};
  }
  Tdnn tdnn(const std::string& prefix, int in, int out, int k, int dilation) {
    return Tdnn{conv(prefix + ".conv.conv", in, out, k, dilation), norm(prefix + ".norm.norm", out)};
  }

 private:
  WeightMap map_;
  at::Device device_;
};

at::Tensor norm_apply(const at::Tensor& x, const Norm& n) {
  // x: [B, C, L] or [B, C]
  if (x.dim() == 3) return at::addcmul(n.shift.unsqueeze(1), x, n.scale.unsqueeze(1));
  return at::addcmul(n.shift, x, n.scale);
}

// A pointwise convolution as one product per stretch; BLAS does these far
// better than the convolution kernels.
at::Tensor pointwise(const at::Tensor& x, const Conv& c) {
  // After use_precision the weight may be bfloat16, so the input is cast to match it; the result
  // is cast back before the bias.
  const at::Tensor in = c.w2.scalar_type() == x.scalar_type() ? x : x.to(c.w2.scalar_type());
  at::Tensor y;
  if (x.size(0) == 1) {
    y = at::mm(c.w2, in[0]).unsqueeze(0);
  } else {
    // The stretches side by side: one product for the batch ([out, in] by [in, B·T]).
    const int64_t B = x.size(0), T = x.size(2);
    // x [B, in, T] becomes [in, B, T] and then [in, B·T]; the [out, B·T] product is viewed as
    // [out, B, T] and turned back into [B, out, T].
    const at::Tensor flat = in.transpose(0, 1).reshape({x.size(1), B * T});
    y = at::mm(c.w2, flat).view({c.w2.size(0), B, T}).transpose(0, 1).contiguous();
  }
  if (y.scalar_type() != x.scalar_type()) y = y.to(x.scalar_type());
  return y.add_(c.b.unsqueeze(1));
}

// "Same" convolution whose edges reflect each stretch's own last frames, so
// a shorter stretch in a padded batch sees what it would alone.
at::Tensor conv_same(const at::Tensor& x, const Conv& c, const std::vector<int64_t>& lengths) {
  const int p = c.pad();
  // Zero padding means a pointwise layer, which takes the matrix-product path.
  if (p == 0) return pointwise(x, c);
  // This reflects at the batch's full length, which is right only for the longest stretches; the
  // loop below redoes the right edge of each shorter one.
  at::Tensor xp = at::reflection_pad1d(x, {p, p});
  const int64_t full = x.size(2);
  for (std::size_t b = 0; b < lengths.size(); ++b) {
    const int64_t len = lengths[b];
    if (len >= full) continue;
    // Mirrors the stretch's own frames just past its end: with p = 2 and len = 5, xp columns 7 and
    // 8 get frames 3 and 2. This needs len > p, which min_frames guarantees.
    xp[b].narrow(1, p + len, p).copy_(x[b].narrow(1, len - 1 - p, p).flip({1}));
  }
  // Stride 1 and no built-in padding, since xp already carries p frames on each side.
  return at::conv1d(xp, c.w, c.b, at::IntArrayRef{1}, at::IntArrayRef{0}, at::IntArrayRef{int64_t(c.dilation)});
}

at::Tensor tdnn_apply(const at::Tensor& x, const Tdnn& t, const std::vector<int64_t>& lengths) {
  // Convolution, then ReLU, then the folded batch norm, in that order.
  return norm_apply(at::relu(conv_same(x, t.conv, lengths)), t.norm);
}

// Every tensor the network reads, with the shape the hyperparameters give
// it, in the order load_weights takes them.
void for_each_weight(const EcapaConfig& c, const std::function<void(const std::string&, std::vector<int64_t>)>& fn) {
  auto conv = [&](const std::string& p, int64_t in, int64_t out, int64_t k) {
    fn(p + ".weight", {out, in, k});
    fn(p + ".bias", {out});
  };
  auto norm = [&](const std::string& p, int64_t ch) {
    for (const char* leaf : {".weight", ".bias", ".running_mean", ".running_var"}) fn(p + leaf, {ch});
  };
  auto tdnn = [&](const std::string& p, int64_t in, int64_t out, int64_t k) {
    conv(p + ".conv.conv", in, out, k);
    norm(p + ".norm.norm", out);
  };
  const auto& ch = c.channels;
  const std::size_t n = ch.size();
  // channels[0] is the first layer, entries 1 to n−2 are SE-Res2Net blocks and the last entry is
  // the aggregation layer; the defaults give three blocks.
  tdnn("blocks.0", c.n_mels, ch[0], c.kernel_sizes[0]);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const std::string p = "blocks." + std::to_string(i);
    tdnn(p + ".tdnn1", ch[i - 1], ch[i], 1);
    // res2net_scale − 1 convolutions, each on ch[i]/res2net_scale channels, for example 512/8 =
    // 64.
    for (int j = 0; j + 1 < c.res2net_scale; ++j)
      tdnn(p + ".res2net_block.blocks." + std::to_string(j), ch[i] / c.res2net_scale, ch[i] / c.res2net_scale,
           c.kernel_sizes[i]);
    tdnn(p + ".tdnn2", ch[i], ch[i], 1);
    conv(p + ".se_block.conv1.conv", ch[i], c.se_channels, 1);
    conv(p + ".se_block.conv2.conv", c.se_channels, ch[i], 1);
    if (ch[i - 1] != ch[i]) conv(p + ".shortcut.conv", ch[i - 1], ch[i], 1);
  }
  // The aggregation layer takes the concatenated outputs of all n − 2 blocks: 3 × 512 = 1536 with
  // the defaults.
  tdnn("mfa", int64_t(ch[n - 2]) * static_cast<int64_t>(n - 2), ch[n - 1], c.kernel_sizes[n - 1]);
  // With global context the attention input is [x; mean; std], which triples its channels.
  tdnn("asp.tdnn", c.global_context ? int64_t(ch[n - 1]) * 3 : ch[n - 1], c.attention_channels, 1);
  conv("asp.conv.conv", c.attention_channels, ch[n - 1], 1);
  // The final norm and the fc layer act on [mean; std] pooled together, so they see twice the last
  // channel count.
  norm("asp_bn.norm", int64_t(ch[n - 1]) * 2);
  conv("fc.conv", int64_t(ch[n - 1]) * 2, c.lin_neurons, 1);
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The hyperparameters against the checkpoint's shapes, before anything is
// built from either: a dimension the weights do not have is refused here.
void check_weights(const EcapaConfig& c, const std::map<std::string, std::vector<int64_t>>& shapes) {
  // Works from the checkpoint's shapes alone, so a mismatch is reported before any tensor data is
  // read.
  for_each_weight(c, [&](const std::string& name, std::vector<int64_t> shape) {
    auto it = shapes.find(name);
    if (it == shapes.end()) throw std::runtime_error("the checkpoint lacks " + name);
    if (it->second != shape)
      throw std::runtime_error(name + " has the shape " + shape_text(it->second) + ", where the hyperparameters give " +
                               shape_text(shape));
  });
}


}  // namespace

// Holds the configuration, the front-end tensors and the folded network. load and random fill it
// once, and the const members then only read it.
struct EcapaModel::Impl {
  EcapaConfig config;
  at::Device device = at::kCPU;
  int threads = 0;
  // Front end.
  at::Tensor window, mel_matrix;  // [win], [n_stft, n_mels]
  int hop = 160, win = 400;
  // Network.
  Tdnn first;
  std::vector<SeRes2Net> blocks;
  Tdnn mfa;
  Tdnn asp_tdnn;  // its weight split for [x; mean; std] below
  at::Tensor asp_wx, asp_wm, asp_ws;
  Conv asp_conv;
  Norm asp_bn;
  Conv fc;
  at::Tensor emb_mean;  // undefined without mean_var_norm_emb.ckpt
  // The fewest frames a stretch may have so that every reflected edge in conv_same has frames to
  // mirror.
  int64_t min_frames = 1;

  void build_front_end() {
    const EcapaConfig& c = config;
    // At 16 kHz, 25 ms and 10 ms give a 400-sample window and a 160-sample hop.
    win = static_cast<int>(std::lround(c.sample_rate / 1000.0 * c.win_length_ms));
    hop = static_cast<int>(std::lround(c.sample_rate / 1000.0 * c.hop_length_ms));
    window = at::hamming_window(win, at::TensorOptions().dtype(at::kFloat));
    const double f_max = c.f_max > 0 ? c.f_max : static_cast<double>(c.sample_rate / 2);
    auto to_mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    // The reference builds the bands in float32 tensors; so do we.
    const at::Tensor mel = at::linspace(to_mel(c.f_min), to_mel(f_max), c.n_mels + 2, at::kFloat);
    const at::Tensor hz = 700 * (at::pow(10, mel / 2595) - 1);
    const int64_t n = hz.size(0);
    // band[i] is the gap from point i to point i+1; the same width sets both sides of band i's
    // triangle.
    const at::Tensor band = (hz.slice(0, 1) - hz.slice(0, 0, n - 1)).slice(0, 0, n - 2);
    const at::Tensor central = hz.slice(0, 1, n - 1);
    const int64_t n_stft = c.n_fft / 2 + 1;
    const at::Tensor freqs = at::linspace(0, c.sample_rate / 2, n_stft, at::kFloat);
    // Distance of each STFT bin from a band centre in band widths; min(1 + s, 1 − s), floored at
    // 0, is 1 at the centre and 0 one width away.
    const at::Tensor slope = (freqs.unsqueeze(0) - central.unsqueeze(1)) / band.unsqueeze(1);
    // Stored as [n_stft, n_mels], so a [T, n_stft] power spectrum times it gives [T, n_mels].
    mel_matrix = at::clamp_min(at::min(slope + 1.0, -slope + 1.0), 0).transpose(0, 1).contiguous();
  }

  void compute_min_frames() {
    int64_t pad = 0;
    for (std::size_t i = 0; i < config.channels.size(); ++i)
      pad = std::max<int64_t>(pad, int64_t(config.dilations[i]) * (config.kernel_sizes[i] - 1) / 2);
    min_frames = pad + 1;
    // Every stretch is padded to this: it has to stay a short pause.
    if (min_samples() > static_cast<std::size_t>(config.sample_rate) * 30)
      throw std::runtime_error("the widest convolution needs more than 30 seconds of audio");
  }

  std::size_t min_samples() const {
    // At least 0.1 s, and enough frames for the widest convolution.
    const std::size_t tenth = static_cast<std::size_t>(config.sample_rate / 10);
    // With the defaults: max(1600, 5 × 160 = 800) = 1600 samples.
    return std::max<std::size_t>(tenth, static_cast<std::size_t>(min_frames) * hop);
  }

  // [T, n_mels] log-mel filterbank on the CPU.
  at::Tensor filterbank(std::span<const float> samples) const {
    // A copy, so short input can be zero-padded without touching the caller's samples.
    std::vector<float> padded(samples.begin(), samples.end());
    if (padded.size() < min_samples()) padded.resize(min_samples(), 0.0f);
    // from_blob does not own the vector's memory, so the clone gives the tensor its own storage.
    const at::Tensor x = at::from_blob(padded.data(), {static_cast<int64_t>(padded.size())}, at::kFloat).clone();
    // Centred frames with constant padding give len/hop + 1 frames: 1600 samples make 11.
    const at::Tensor spec = at::stft(x, config.n_fft, hop, win, window, /*center=*/true, "constant",
                                     /*normalized=*/false, /*onesided=*/true, /*return_complex=*/true);
    // re² + im² per bin, transposed to frames by bins.
    const at::Tensor power = at::view_as_real(spec).pow(2).sum(-1).transpose(0, 1);  // [T, n_stft]
    const at::Tensor mel = at::matmul(power, mel_matrix);
    at::Tensor db = 10 * at::log10(at::clamp_min(mel, 1e-10));
    // ref_value 1 and amin 1e-10: the reference subtracts 10·log10(1) = 0.
    const at::Tensor floor = db.amax() - config.top_db;
    return at::max(db, floor);
  }

  at::Tensor normalize(const at::Tensor& feats) const {
    // Subtracts each band's mean over the frames of this one stretch; with sentence_std_norm it
    // also divides by their spread.
    const at::Tensor mean = feats.mean(0, true);
    at::Tensor out = feats - mean;
    if (config.sentence_std_norm) {
      const at::Tensor stdv = out.square().mean(0, true).sqrt();
      out = out / at::clamp_min(stdv, 1e-10);
    }
    return out;
  }

  // x: [B, n_mels, L] with valid lengths; gives [B, lin_neurons].
  at::Tensor forward(at::Tensor x, const std::vector<int64_t>& lengths) const {
    const int64_t B = x.size(0), L = x.size(2);
    // Ones over each stretch's valid frames; total holds the valid-frame count per stretch for
    // masked means.
    at::Tensor mask = at::zeros({B, 1, L}, x.options());
    for (int64_t b = 0; b < B; ++b) mask[b].narrow(1, 0, lengths[b]).fill_(1.0f);
    const at::Tensor total = mask.sum(2, true);

    x = tdnn_apply(x, first, lengths);
    std::vector<at::Tensor> outs;
    for (const auto& blk : blocks) {
      // The residual is taken from the block input; a shortcut projects it only where the channel
      // count changes.
      const at::Tensor residual = blk.shortcut ? pointwise(x, *blk.shortcut) : x;
      at::Tensor h = tdnn_apply(x, blk.tdnn1, lengths);
      const int scale = config.res2net_scale;
      // Res2Net split: chunk 0 passes through unchanged, chunk 1 is convolved alone, and each
      // later chunk is added to the previous output before its own convolution.
      std::vector<at::Tensor> chunks = h.chunk(scale, 1), ys;
      at::Tensor y;
      for (int i = 0; i < scale; ++i) {
        if (i == 0) y = chunks[0];
        else if (i == 1) y = tdnn_apply(chunks[1].contiguous(), blk.res2net[0], lengths);
        else y = tdnn_apply(chunks[i] + y, blk.res2net[i - 1], lengths);
        ys.push_back(y);
      }
      h = tdnn_apply(at::cat(ys, 1), blk.tdnn2, lengths);
      // Squeeze and excitation over each stretch's own frames.
      at::Tensor s = (h * mask).sum(2, true) / total;
      // Per-channel gates in (0, 1), the same for every frame of a stretch.
      s = at::sigmoid(pointwise(at::relu(pointwise(s, blk.se1)), blk.se2));
      x = s * h + residual;
      outs.push_back(x);
    }
    // All block outputs are concatenated on channels before aggregation.
    x = tdnn_apply(at::cat(outs, 1), mfa, lengths);

    // Attentive statistics pooling.
    auto stats = [](const at::Tensor& v, const at::Tensor& m) {
      // m weights each frame and sums to 1 per stretch, so these are a weighted mean and standard
      // deviation; the 1e−12 floor keeps the root away from zero.
      const at::Tensor mean = (m * v).sum(2);
      const at::Tensor sd = at::sqrt((m * (v - mean.unsqueeze(2)).pow(2)).sum(2).clamp_min(1e-12));
      return std::pair{mean, sd};
    };
    at::Tensor pre;
    if (config.global_context) {
      // Uniform weights over valid frames give the plain per-stretch statistics.
      const auto [mean, sd] = stats(x, mask / total);
      // The context frames are the same at every step: one product for them.
      const at::Tensor context = at::matmul(asp_wm, mean.unsqueeze(2)) + at::matmul(asp_ws, sd.unsqueeze(2));
      // A Conv with only a bias and w2 = asp_wx, so that pointwise applies the x part of the
      // weight.
      pre = pointwise(x, Conv{{}, asp_tdnn.conv.b, asp_wx, 1}).add_(context);
    } else {
      pre = pointwise(x, asp_tdnn.conv);
    }
    at::Tensor attn = pointwise(at::tanh(norm_apply(at::relu(pre), asp_tdnn.norm)), asp_conv);
    // Padded frames get −∞ and so zero weight after the softmax over frames.
    attn = attn.masked_fill(mask == 0, -std::numeric_limits<float>::infinity());
    attn = at::softmax(attn, 2);
    const auto [mean, sd] = stats(x, attn);
    at::Tensor pooled = norm_apply(at::cat({mean, sd}, 1), asp_bn);
    // The fc kernel has size 1, so the layer is a linear map of [B, 2·C] to [B, lin_neurons].
    return at::linear(pooled, fc.w.squeeze(2), fc.b);
  }

  void load_weights(WeightMap map) {
    const EcapaConfig& c = config;
    Weights w(std::move(map), device);
    const auto& ch = c.channels;
    const std::size_t n = ch.size();
    // Must request the same names and shapes as for_each_weight; here the dilations are added as
    // well.
    first = w.tdnn("blocks.0", c.n_mels, ch[0], c.kernel_sizes[0], c.dilations[0]);
    blocks.clear();
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const std::string p = "blocks." + std::to_string(i);
      SeRes2Net b;
      b.tdnn1 = w.tdnn(p + ".tdnn1", ch[i - 1], ch[i], 1, 1);
      const int part = ch[i] / c.res2net_scale;
      for (int j = 0; j + 1 < c.res2net_scale; ++j)
        b.res2net.push_back(
            w.tdnn(p + ".res2net_block.blocks." + std::to_string(j), part, part, c.kernel_sizes[i], c.dilations[i]));
      b.tdnn2 = w.tdnn(p + ".tdnn2", ch[i], ch[i], 1, 1);
      b.se1 = w.conv(p + ".se_block.conv1.conv", ch[i], c.se_channels, 1, 1);
      b.se2 = w.conv(p + ".se_block.conv2.conv", c.se_channels, ch[i], 1, 1);
      if (ch[i - 1] != ch[i]) b.shortcut = w.conv(p + ".shortcut.conv", ch[i - 1], ch[i], 1, 1);
      blocks.push_back(std::move(b));
    }
    const int last = ch[n - 1];
    mfa = w.tdnn("mfa", ch[n - 2] * static_cast<int>(n - 2), last, c.kernel_sizes[n - 1], c.dilations[n - 1]);
    // use_precision lowers mfa's w2, which is set only for pointwise layers.
    if (mfa.conv.pad() != 0) throw std::runtime_error("the aggregation layer must have kernel size 1");
    const int asp_in = c.global_context ? last * 3 : last;
    asp_tdnn = w.tdnn("asp.tdnn", asp_in, c.attention_channels, 1, 1);
    // The split follows the order of the concatenation: columns [0, last) act on x, [last, 2·last)
    // on the mean and [2·last, 3·last) on the std.
    const at::Tensor aw = asp_tdnn.conv.w;  // [A, asp_in, 1]
    if (c.global_context) {
      asp_wx = aw.narrow(1, 0, last).squeeze(2).contiguous();
      asp_wm = aw.narrow(1, last, last).squeeze(2).contiguous();
      asp_ws = aw.narrow(1, 2 * last, last).squeeze(2).contiguous();
    }
    asp_conv = w.conv("asp.conv.conv", c.attention_channels, last, 1, 1);
    asp_bn = w.norm("asp_bn.norm", last * 2);
    fc = w.conv("fc.conv", last * 2, c.lin_neurons, 1, 1);
  }

  // The large products in bfloat16; the small ones stay float32 (converting
  // their inputs would cost more than it saves).
  void use_precision(ComputePrecision precision, const std::string& device_name) {
    // Any other resolved precision leaves every weight in float32.
    if (resolve_precision(precision, device_name) != ComputePrecision::BFloat16) return;
    auto lower = [](at::Tensor& w) { w = w.to(at::kBFloat16); };
    for (auto& b : blocks) {
      // Only the pointwise w2 copies are lowered; the dilated convolutions, the SE layers and fc
      // stay float32.
      lower(b.tdnn1.conv.w2);
      lower(b.tdnn2.conv.w2);
      if (b.shortcut) lower(b.shortcut->w2);
    }
    lower(mfa.conv.w2);
    // With global context, forward applies asp_wx instead of asp_tdnn's own w2.
    if (asp_wx.defined()) lower(asp_wx);
    else lower(asp_tdnn.conv.w2);
    lower(asp_conv.w2);
  }
};

EcapaModel::EcapaModel() : impl_(std::make_unique<Impl>()) {}
EcapaModel::~EcapaModel() = default;

const EcapaConfig& EcapaModel::config() const { return impl_->config; }
int EcapaModel::embedding_size() const { return impl_->config.lin_neurons; }
bool EcapaModel::has_embedding_normalization() const { return impl_->emb_mean.defined(); }
std::size_t EcapaModel::min_samples() const { return impl_->min_samples(); }

namespace {
at::Device pick_device(const std::string& name) {
  if (name == "cuda" && torch::cuda::is_available()) return at::kCUDA;
  return at::kCPU;
}
}  // namespace

std::unique_ptr<EcapaModel> EcapaModel::load(const std::filesystem::path& folder, const EcapaLoadOptions& options,
                                             std::string* error) {
  // Every failure returns null and, when error is given, a reason that names the folder.
  auto fail = [&](const std::string& why) -> std::unique_ptr<EcapaModel> {
    if (error) *error = "Cannot load the speaker-embedding model from " + folder.string() + ": " + why;
    return nullptr;
  };
  std::string reason;
  auto config = read_ecapa_hyperparams(folder / "hyperparams.yaml", &reason);
  if (!config) return fail(reason);
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<EcapaModel> model(new EcapaModel());
  Impl& m = *model->impl_;
  m.config = *config;
  m.device = pick_device(options.device);
  m.threads = options.threads;
  try {
    c10::InferenceMode guard;
    TorchCheckpoint weights = TorchCheckpoint::open(folder / "embedding_model.ckpt");
    // The order matters: shapes are checked before data is read, and compute_min_frames needs the
    // hop that build_front_end sets.
    check_weights(m.config, weights.shapes());
    m.build_front_end();
    m.compute_min_frames();
    m.load_weights(weights.read());
    m.use_precision(options.precision, options.device);
    const auto norm_path = folder / "mean_var_norm_emb.ckpt";
    if (std::filesystem::exists(norm_path)) {
      WeightMap stats = read_torch_checkpoint(norm_path);
      auto it = stats.find("glob_mean");
      // The global mean must have exactly lin_neurons values; it is reshaped to a flat vector on
      // the model's device.
      if (it == stats.end() || it->second.numel() != m.config.lin_neurons)
        throw std::runtime_error("mean_var_norm_emb.ckpt holds no glob_mean of the embedding's size");
      m.emb_mean = it->second.to(at::kFloat).reshape({m.config.lin_neurons}).to(m.device);
    }
  } catch (const std::exception& e) {
    // Exceptions from any step, including checkpoint reading, become the returned reason.
    return fail(runtime_message(e));
  }
  QLOG_INFO("Loaded the speaker-embedding model from {} ({} on {})", folder.string(),
            compute_precision_name(resolve_precision(options.precision, options.device)), m.device.str());
  return model;
}

std::unique_ptr<EcapaModel> EcapaModel::random(const EcapaConfig& config, uint64_t seed,
                                               const EcapaLoadOptions& options) {
  std::unique_ptr<EcapaModel> model(new EcapaModel());
  Impl& m = *model->impl_;
  m.config = config;
  m.device = pick_device(options.device);
  m.threads = options.threads;
  c10::InferenceMode guard;
  // Seeds the global generator, so a given seed and config give the same weights.
  at::manual_seed(seed);
  m.build_front_end();
  m.compute_min_frames();
  // The names and shapes a checkpoint would have, filled at random.
  WeightMap map;
  for_each_weight(config, [&](const std::string& name, std::vector<int64_t> shape) {
    const auto leaf = name.substr(name.rfind('.') + 1);
    const bool norm = name.find(".norm.") != std::string::npos || name.rfind("asp_bn.", 0) == 0;
    // Convolution weights scaled by 1/√(in·k): 64 × 3 = 192 inputs for a default Res2Net layer.
    if (shape.size() == 3) map[name] = at::randn(shape) / std::sqrt(double(shape[1] * shape[2]));
    else if (!norm) map[name] = at::randn(shape) * 0.01;
    else if (leaf == "weight" || leaf == "running_var") map[name] = at::ones(shape);
    else map[name] = at::zeros(shape);
  });
  m.load_weights(std::move(map));
  m.use_precision(options.precision, options.device);
  return model;
}

namespace {
FeatureMatrix to_matrix(const at::Tensor& t) {
  // Copied to contiguous CPU memory so that the raw float pointer reads rows of frames × bands.
  const at::Tensor c = t.to(at::kCPU).contiguous();
  FeatureMatrix m;
  m.frames = static_cast<int>(c.size(0));
  m.bands = static_cast<int>(c.size(1));
  m.values.assign(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
  return m;
}
}  // namespace

FeatureMatrix EcapaModel::filterbank(std::span<const float> samples) const {
  ThreadScope threads(impl_->threads);
  c10::InferenceMode guard;
  return to_matrix(impl_->filterbank(samples));
}

FeatureMatrix EcapaModel::normalized_features(std::span<const float> samples) const {
  ThreadScope threads(impl_->threads);
  c10::InferenceMode guard;
  return to_matrix(impl_->normalize(impl_->filterbank(samples)));
}

std::optional<std::vector<float>> EcapaModel::embed(std::span<const float> samples, bool normalize,
                                                    std::string* error) const {
  // batch_frames 0 keeps every batch to one stretch, which is all there is here.
  auto all = embed_batch({samples}, normalize, error, 0);
  if (!all) return std::nullopt;
  return std::move(all->front());
}

std::optional<std::vector<std::vector<float>>> EcapaModel::embed_batch(
    const std::vector<std::span<const float>>& stretches, bool normalize, std::string* error,
    int batch_frames) const {
  const Impl& m = *impl_;
  // Refused before any audio is processed.
  if (normalize && !m.emb_mean.defined()) {
    if (error) *error = "the model has no embedding normalisation (mean_var_norm_emb.ckpt)";
    return std::nullopt;
  }
  try {
    ThreadScope threads(m.threads);
    c10::InferenceMode guard;
    std::vector<at::Tensor> feats;
    feats.reserve(stretches.size());
    // Features are computed per stretch at its own length, so padding never reaches the front end.
    for (const auto& s : stretches) feats.push_back(m.normalize(m.filterbank(s)));
    // Longest first, so each batch pads its stretches to a similar length.
    std::vector<std::size_t> order(stretches.size());
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps equal-length stretches in input order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return feats[a].size(0) > feats[b].size(0); });
    std::vector<std::vector<float>> out(stretches.size());
    for (std::size_t i = 0; i < order.size();) {
      const int64_t longest = feats[order[i]].size(0);
      std::size_t j = i + 1;
      while (j < order.size() && static_cast<int64_t>(j - i + 1) * longest <= batch_frames) ++j;
      const int64_t B = static_cast<int64_t>(j - i);
      // Built on the CPU with zeros past each stretch's length, then moved to the device as a
      // whole.
      at::Tensor x = at::zeros({B, m.config.n_mels, longest}, at::kFloat);
      std::vector<int64_t> lengths;
      for (int64_t b = 0; b < B; ++b) {
        const at::Tensor& f = feats[order[i + b]];
        x[b].narrow(1, 0, f.size(0)).copy_(f.transpose(0, 1));
        lengths.push_back(f.size(0));
      }
      at::Tensor e = m.forward(x.to(m.device), lengths);
      if (normalize) e = e - m.emb_mean;
      e = e.to(at::kCPU).contiguous();
      for (int64_t b = 0; b < B; ++b) {
        const float* row = e[b].data_ptr<float>();
        // Each row goes back to its stretch's original position.
        out[order[i + b]].assign(row, row + e.size(1));
      }
      i = j;
    }
    return out;
  } catch (const std::exception& e) {
    if (error) *error = "speaker embedding failed: " + runtime_message(e);
    return std::nullopt;
  }
}

}  // namespace vantrel::models
