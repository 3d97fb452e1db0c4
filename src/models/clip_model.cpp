/*
 * Loads CLIP weights and runs the model's image and text encoders through libtorch. `load` finds
 * the weights file and an optional tokenizer, reads the tensors into a name-to-tensor map, checks
 * their names, shapes and finiteness, and then builds either a vision transformer or a modified
 * ResNet together with the text transformer inside Impl. Dimensions such as the width, head count,
 * layer count and resolution are derived from tensor shapes rather than read from a config file.
 * encode_images preprocesses each image at the model's resolution and passes the batch to
 * encode_pixels. encode_texts tokenizes the texts and passes them to encode_token_ids. Both
 * forward paths run in inference mode with the model's thread count and return CPU float matrices.
 */
#include "models/clip_model.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/cuda.h>
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/logger.h"
#include "models/clip_tokenizer.h"
#include "models/torch_checkpoint.h"
#include "models/weights.h"

namespace vantrel::models {

namespace {

// libtorch errors carry a backtrace in what(), so their message is taken without it.
std::string runtime_message(const std::exception& e) {
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}

// Strips a single leading "module." (7 characters). For example, "module.visual.proj" becomes
// "visual.proj".
std::string plain_name(std::string name) {
  if (name.rfind("module.", 0) == 0) name.erase(0, 7);
  return name;
}

// Turns the reader's error string into an exception, so that load's catch block reports it.
WeightMap read_safetensors_file(const std::filesystem::path& path) {
  std::string error;
  auto weights = read_safetensors_weights(path, error, plain_name);
  if (!weights) throw std::runtime_error(error);
  return std::move(*weights);
}

// CLIP's published checkpoints are TorchScript archives: their parameters
// and buffers are the state dict. Plain torch.save archives go through our
// own unpickler, which builds tensors only.
WeightMap read_checkpoint(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  // Every accepted checkpoint must be a zip archive. A file shorter than four bytes leaves `magic`
  // zeroed and is rejected here.
  if (std::string_view(magic, 4) != std::string_view("PK\x03\x04", 4))
    throw std::runtime_error(path.filename().string() + " is not a PyTorch checkpoint (no zip archive)");
  in.close();
  WeightMap out;
  // The directory is checked first: libtorch's reader would inflate a
  // compressed record whole.
  const auto records = torch_archive_records(path);
  // An archive with a constants.pkl record is loaded as a TorchScript module on the CPU. All its
  // parameters, and only its floating-point buffers, are converted to contiguous float.
  if (std::find(records.begin(), records.end(), "constants.pkl") != records.end()) {
    torch::jit::Module module = torch::jit::load(path.string(), at::Device(at::kCPU));
    for (const auto& p : module.named_parameters(/*recurse=*/true)) {
      check_tensor_fits_storage(p.name, p.value);
      out[plain_name(p.name)] = p.value.detach().to(at::kFloat).contiguous();
    }
    for (const auto& b : module.named_buffers(/*recurse=*/true))
      if (b.value.is_floating_point()) {
        check_tensor_fits_storage(b.name, b.value);
        out[plain_name(b.name)] = b.value.detach().to(at::kFloat).contiguous();
      }
    return out;
  }
  for (auto& [name, t] : read_torch_checkpoint(path)) {
    std::string key = plain_name(name);
    // Applied after the "module." strip, so "module.state_dict.x" becomes "x". Non-floating
    // tensors are dropped.
    if (key.rfind("state_dict.", 0) == 0) key.erase(0, 11);
    if (t.is_floating_point()) out[key] = t.to(at::kFloat).contiguous();
  }
  return out;
}

// Batch-norm statistics that are applied as fixed values at inference.
struct BatchNorm {
  at::Tensor weight, bias, mean, var;
};
// One residual unit. A stride above 1 is applied as average pooling, and down_conv stays undefined
// when the shortcut is the plain input.
struct Bottleneck {
  at::Tensor conv1, conv2, conv3, down_conv;
  BatchNorm bn1, bn2, bn3, down_bn;
  int64_t stride = 1;
};
struct Linear {
  at::Tensor weight, bias;
};
struct Norm {
  at::Tensor weight, bias;
};
// Pre-norm transformer layer. in_proj packs the query, key and value weights as three blocks of
// rows, giving shape [3d, d].
struct Block {
  Norm ln_1, ln_2;
  Linear in_proj, out_proj, fc, proj;
};

// Counts the distinct first path segments after `prefix`. Keys "…resblocks.0.ln_1.weight" through
// "…resblocks.11.mlp…" give 12. The segments are not checked to be numeric or contiguous.
int count_indices(const WeightMap& w, const std::string& prefix) {
  std::set<std::string> seen;
  for (const auto& [name, t] : w)
    if (name.rfind(prefix, 0) == 0) {
      const std::string rest = name.substr(prefix.size());
      seen.insert(rest.substr(0, rest.find('.')));
    }
  return static_cast<int>(seen.size());
}

}  // namespace

const std::vector<std::string>& clip_model_names() {
  static const std::vector<std::string> names{"RN50",     "RN101",    "RN50x4",   "RN50x16",       "RN50x64",
                                              "ViT-B/32", "ViT-B/16", "ViT-L/14", "ViT-L/14@336px"};
  return names;
}

std::optional<std::string> clip_repository(std::string_view name) {
  // The transparent comparator lets find take the string_view without building a std::string.
  static const std::map<std::string, std::string, std::less<>> repos{
      {"RN50", "timm/resnet50_clip.openai"},
      {"RN101", "timm/resnet101_clip.openai"},
      {"RN50x4", "timm/resnet50x4_clip.openai"},
      {"RN50x16", "timm/resnet50x16_clip.openai"},
      {"RN50x64", "timm/resnet50x64_clip.openai"},
      {"ViT-B/32", "timm/vit_base_patch32_clip_224.openai"},
      {"ViT-B/16", "timm/vit_base_patch16_clip_224.openai"},
      {"ViT-L/14", "timm/vit_large_patch14_clip_224.openai"},
      {"ViT-L/14@336px", "timm/vit_large_patch14_clip_336.openai"}};
  auto it = repos.find(name);
  if (it == repos.end()) return std::nullopt;
  return it->second;
}

const ModelFileSet& clip_model_files() {
  static const ModelFileSet files{{{"merges.txt", /*required=*/true, /*weights=*/false},
                                   {"open_clip_config.json", /*required=*/false, /*weights=*/false}},
                                  {"open_clip_model.safetensors", "open_clip_pytorch_model.bin"}};
  return files;
}

namespace {
// Order of preference: the first file present wins, both in resolve_clip_model and in load.
const char* const kWeightFiles[] = {"open_clip_model.safetensors", "open_clip_pytorch_model.bin", "model.safetensors",
                                    "model.pt"};
}

std::optional<std::filesystem::path> resolve_clip_model(const std::string& name_or_path, const HubOptions& options,
                                                        std::string* error, bool* cancelled) {
  std::error_code ec;
  const std::filesystem::path local = local_model_path(name_or_path);
  // A local folder is accepted as soon as any one of the weight files exists in it. Its tokenizer
  // is not checked here.
  if (is_local_model_path(name_or_path) && std::filesystem::is_directory(local, ec)) {
    for (const char* name : kWeightFiles)
      if (std::filesystem::is_regular_file(local / name, ec)) return local;
    if (error) *error = "the folder " + local.string() + " holds no CLIP weights (open_clip_model.safetensors, "
                        "open_clip_pytorch_model.bin, model.safetensors or model.pt)";
    return std::nullopt;
  }
  // Known model names map to their repositories. Any other name is passed on unchanged as a
  // repository id.
  const std::string repository = clip_repository(name_or_path).value_or(name_or_path);
  return resolve_hub_model(repository, "timm", clip_model_files(), "merges.txt", "CLIP", options, error, cancelled);
}

void normalize_rows(search::EmbeddingMatrix& m) {
  for (std::size_t r = 0; r < m.rows; ++r) {
    float* row = m.values.data() + r * m.dims;
    double sum = 0;
    for (std::size_t i = 0; i < m.dims; ++i) sum += static_cast<double>(row[i]) * row[i];
    if (sum <= 0) continue;
    const float inv = static_cast<float>(1.0 / std::sqrt(sum));
    for (std::size_t i = 0; i < m.dims; ++i) row[i] *= inv;
  }
}

// All weights live on `device`. Matrices use `dtype`, while norm parameters are kept in float.
// Only one of the two vision towers is filled, chosen by info.vision_transformer.
struct ClipModel::Impl {
  at::Device device = at::kCPU;
  ComputePrecision precision = ComputePrecision::Float32;
  at::ScalarType dtype = at::kFloat;
  int threads = 1;
  ClipInfo info;
  std::shared_ptr<const ClipTokenizer> tokenizer;
  float logit_scale = 1.0f;

  // Modified ResNet.
  at::Tensor stem_conv[3];
  BatchNorm stem_bn[3];
  std::vector<Bottleneck> bottlenecks;
  at::Tensor pool_pos;
  Linear pool_q, pool_k, pool_v, pool_c;
  // Vision transformer.
  at::Tensor patch_conv, class_embedding, vit_pos, vit_proj;
  Norm ln_pre, ln_post;
  std::vector<Block> vit_blocks;
  // Text.
  at::Tensor token_embedding, text_pos, text_projection, causal_mask;
  Norm ln_final;
  std::vector<Block> text_blocks;

  at::Tensor layer_norm(const at::Tensor& x, const Norm& n) const {
    // Normalises in float and converts back, so bfloat16 activations keep float precision in the
    // statistics.
    return at::layer_norm(x.to(at::kFloat), {x.size(-1)}, n.weight, n.bias, 1e-5).to(dtype);
  }
  at::Tensor batch_norm(const at::Tensor& x, const BatchNorm& n) const {
    // training = false, so the stored running mean and variance are used and the momentum has no
    // effect.
    return at::batch_norm(x, n.weight, n.bias, n.mean, n.var, false, 0.1, 1e-5, true);
  }
  at::Tensor attention(const at::Tensor& q_in, const at::Tensor& kv_in, const Linear& q, const Linear& k,
                       const Linear& v, const Linear& out, int heads, const at::Tensor& mask) const;
  at::Tensor transformer(at::Tensor x, const std::vector<Block>& blocks, int heads, const at::Tensor& mask) const;
  at::Tensor resnet(const at::Tensor& x) const;
  at::Tensor vit(const at::Tensor& x) const;
  at::Tensor text(const at::Tensor& ids) const;
};

// Batch-first multi-head attention: [N, Lq, D] against [N, Lk, D].
at::Tensor ClipModel::Impl::attention(const at::Tensor& q_in, const at::Tensor& kv_in, const Linear& q,
                                      const Linear& k, const Linear& v, const Linear& out, int heads,
                                      const at::Tensor& mask) const {
  const int64_t n = q_in.size(0), lq = q_in.size(1), lk = kv_in.size(1), d = q_in.size(2);
  // Each head gets d / heads features. With d = 512 and 8 heads, hd = 64 and the queries are
  // scaled by 0.125 before the dot product.
  const int64_t hd = d / heads;
  auto split = [&](const at::Tensor& t, int64_t l) { return t.view({n, l, heads, hd}).transpose(1, 2); };
  at::Tensor qh = split(at::linear(q_in, q.weight, q.bias), lq) * (1.0 / std::sqrt(static_cast<double>(hd)));
  at::Tensor kh = split(at::linear(kv_in, k.weight, k.bias), lk);
  at::Tensor vh = split(at::linear(kv_in, v.weight, v.bias), lk);
  at::Tensor scores = at::matmul(qh, kh.transpose(-2, -1));
  // The mask is added before the softmax. A -inf entry drives that attention weight to 0.
  if (mask.defined()) scores = scores + mask.to(scores.scalar_type());
  // The softmax runs in float, then the result returns to the compute dtype for the product with
  // the values.
  at::Tensor ctx = at::matmul(at::softmax(scores.to(at::kFloat), -1).to(dtype), vh);
  ctx = ctx.transpose(1, 2).reshape({n, lq, d});
  return at::linear(ctx, out.weight, out.bias);
}

at::Tensor ClipModel::Impl::transformer(at::Tensor x, const std::vector<Block>& blocks, int heads,
                                        const at::Tensor& mask) const {
  const int64_t d = x.size(-1);
  for (const Block& b : blocks) {
    const at::Tensor h = layer_norm(x, b.ln_1);
    // The packed projection splits into query, key and value blocks of d rows each. Query, key and
    // value all come from the same normalised input, so this is self-attention.
    const auto w = b.in_proj.weight.split(d, 0);
    const auto bias = b.in_proj.bias.split(d, 0);
    x = x + attention(h, h, {w[0], bias[0]}, {w[1], bias[1]}, {w[2], bias[2]}, b.out_proj, heads, mask);
    at::Tensor m = at::linear(layer_norm(x, b.ln_2), b.fc.weight, b.fc.bias);
    // Computes m × sigmoid(1.702 m), the MLP's activation.
    m = m * at::sigmoid(m * 1.702);
    x = x + at::linear(m, b.proj.weight, b.proj.bias);
  }
  return x;
}

at::Tensor ClipModel::Impl::resnet(const at::Tensor& input) const {
  at::Tensor x = input;
  // Three 3×3 convolutions with padding 1; only the first has stride 2. Together with the 2×2 pool
  // that follows, the stem divides the side by 4.
  for (int i = 0; i < 3; ++i) x = batch_norm(at::conv2d(x, stem_conv[i], {}, i == 0 ? 2 : 1, 1), stem_bn[i]).relu_();
  x = at::avg_pool2d(x, {2, 2});
  for (const Bottleneck& b : bottlenecks) {
    at::Tensor out = batch_norm(at::conv2d(x, b.conv1), b.bn1).relu_();
    out = batch_norm(at::conv2d(out, b.conv2, {}, 1, 1), b.bn2).relu_();
    if (b.stride > 1) out = at::avg_pool2d(out, {b.stride, b.stride});
    out = batch_norm(at::conv2d(out, b.conv3), b.bn3);
    at::Tensor identity = x;
    if (b.down_conv.defined()) {
      // The shortcut is pooled with the same stride before its 1×1 convolution, so both branches
      // have the same grid size.
      if (b.stride > 1) identity = at::avg_pool2d(identity, {b.stride, b.stride});
      identity = batch_norm(at::conv2d(identity, b.down_conv), b.down_bn);
    }
    x = (out + identity).relu_();
  }
  // Attention pooling: the mean of the grid asks, every position answers.
  at::Tensor t = x.flatten(2).permute({0, 2, 1});  // [N, HW, C]
  t = at::cat({t.mean(1, true), t}, 1) + pool_pos.unsqueeze(0);
  // Only the first position, the mean, is used as a query. The output is therefore [N, 1,
  // embed_dim], which is squeezed to [N, embed_dim].
  return attention(t.narrow(1, 0, 1), t, pool_q, pool_k, pool_v, pool_c, info.vision_heads, {}).squeeze(1);
}

at::Tensor ClipModel::Impl::vit(const at::Tensor& input) const {
  // The stride equals the kernel size, so the patches do not overlap. A 224 px input with 32 px
  // patches gives a 7×7 grid.
  at::Tensor x = at::conv2d(input, patch_conv, {}, info.vision_patch_size);
  x = x.flatten(2).permute({0, 2, 1});  // [N, grid², width]
  at::Tensor cls = class_embedding.view({1, 1, -1}).expand({x.size(0), 1, x.size(2)});
  x = at::cat({cls, x}, 1) + vit_pos.unsqueeze(0);
  x = layer_norm(x, ln_pre);
  x = transformer(x, vit_blocks, info.vision_heads, {});
  // Only the class token at position 0 is normalised and projected.
  x = layer_norm(x.select(1, 0), ln_post);
  return at::matmul(x, vit_proj);
}

at::Tensor ClipModel::Impl::text(const at::Tensor& ids) const {
  const int64_t l = ids.size(1);
  // Positional rows are cut to the id length, which is context_length when called from
  // encode_token_ids.
  at::Tensor x = at::embedding(token_embedding, ids) + text_pos.narrow(0, 0, l).unsqueeze(0);
  x = transformer(x, text_blocks, info.text_heads, causal_mask.narrow(0, 0, l).narrow(1, 0, l));
  x = layer_norm(x, ln_final);
  // The end token has the highest id of each row.
  const at::Tensor last = ids.argmax(-1);
  // Picks one position per row: row i takes its argmax position `last[i]`, and argmax returns the
  // first of any tied maxima.
  x = x.index({at::arange(x.size(0), at::TensorOptions().dtype(at::kLong).device(x.device())), last});
  return at::matmul(x, text_projection);
}

ClipModel::ClipModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClipModel::~ClipModel() = default;

const ClipInfo& ClipModel::info() const { return impl_->info; }
ComputePrecision ClipModel::precision() const { return impl_->precision; }
std::string ClipModel::device() const { return impl_->device.is_cuda() ? "cuda" : "cpu"; }
float ClipModel::logit_scale() const { return impl_->logit_scale; }
const ClipTokenizer* ClipModel::tokenizer() const { return impl_->tokenizer.get(); }

std::shared_ptr<ClipModel> ClipModel::load(const std::filesystem::path& folder_or_file, const ClipOptions& options,
                                           std::string* error) {
  // Logs the reason, copies it to `error` when one is given, and returns null.
  auto fail = [&](const std::string& why) -> std::shared_ptr<ClipModel> {
    const std::string message = "Cannot load the CLIP model from " + folder_or_file.string() + ": " + why;
    QLOG_ERROR("{}", message);
    if (error) *error = message;
    return nullptr;
  };
  auto impl = std::make_unique<Impl>();
  if (options.device == "cuda") {
    if (!torch::cuda::is_available()) return fail("CUDA was asked for but is not available");
    impl->device = at::Device(at::kCUDA);
  } else if (options.device != "cpu") {
    return fail("unknown device " + options.device);
  }
  impl->precision = resolve_precision(options.precision, options.device);
  impl->dtype = impl->precision == ComputePrecision::BFloat16 ? at::kBFloat16 : at::kFloat;
  // A non-positive thread count means one per hardware thread, with at least 1.
  impl->threads = options.threads > 0 ? options.threads
                                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  std::error_code ec;
  std::filesystem::path file = folder_or_file;
  if (std::filesystem::is_directory(folder_or_file, ec)) {
    file.clear();
    for (const char* name : kWeightFiles)
      if (std::filesystem::is_regular_file(folder_or_file / name, ec)) {
        file = folder_or_file / name;
        break;
      }
    if (file.empty()) return fail("the folder holds no CLIP weights");
  }
  if (!std::filesystem::is_regular_file(file, ec)) return fail("no such weights file");

  std::filesystem::path tokenizer_file = options.tokenizer_file;
  // Without an explicit tokenizer file, merges.txt or bpe_simple_vocab_16e6.txt.gz next to the
  // weights is used. If neither is found, the model still loads but encode_texts fails.
  if (tokenizer_file.empty()) {
    const std::filesystem::path folder = file.parent_path();
    for (const char* name : {"merges.txt", "bpe_simple_vocab_16e6.txt.gz"})
      if (std::filesystem::is_regular_file(folder / name, ec)) {
        tokenizer_file = folder / name;
        break;
      }
  }
  if (!tokenizer_file.empty()) {
    std::string err;
    impl->tokenizer = ClipTokenizer::load(tokenizer_file, &err);
    if (!impl->tokenizer) return fail(err);
  }

  // Tensors built while loading are created in inference mode and carry no autograd history.
  c10::InferenceMode guard;
  try {
    WeightMap w = file.extension() == ".safetensors" ? read_safetensors_file(file) : read_checkpoint(file);
    // An empty shape skips the shape check. Every tensor that passes is also checked for NaN or
    // infinity, then moved to the device and compute dtype.
    auto need = [&](const std::string& name, std::vector<int64_t> shape = {}) -> at::Tensor {
      auto it = w.find(name);
      if (it == w.end()) throw std::runtime_error("missing tensor " + name);
      if (!shape.empty() && it->second.sizes() != at::IntArrayRef(shape))
        throw std::runtime_error("tensor " + name + " has an unexpected shape");
      if (!at::isfinite(it->second).all().item<bool>())
        throw std::runtime_error("tensor " + name + " holds values that are not finite");
      return it->second.to(impl->device).to(impl->dtype).contiguous();
    };
    auto norm_f32 = [&](const std::string& p, int64_t width) {
      return Norm{need(p + ".weight", {width}).to(at::kFloat), need(p + ".bias", {width}).to(at::kFloat)};
    };
    ClipInfo& info = impl->info;
    if (!w.count("text_projection") || !w.count("token_embedding.weight") || !w.count("positional_embedding") ||
        !w.count("ln_final.weight"))
      throw std::runtime_error("these are not CLIP's tensor names (text_projection, token_embedding.weight, ...)");
    // Dimensions come from tensor shapes. A text width of 512 gives 512 / 64 = 8 heads, with at
    // least 1.
    info.embed_dim = static_cast<int>(w["text_projection"].size(1));
    info.context_length = static_cast<int>(w["positional_embedding"].size(0));
    info.vocab_size = static_cast<int>(w["token_embedding.weight"].size(0));
    info.text_width = static_cast<int>(w["ln_final.weight"].size(0));
    info.text_heads = std::max(1, info.text_width / 64);
    info.text_layers = count_indices(w, "transformer.resblocks.");
    if (info.text_layers == 0) throw std::runtime_error("the text transformer has no layers");

    auto blocks = [&](const std::string& prefix, int layers, int64_t d) {
      std::vector<Block> out;
      for (int i = 0; i < layers; ++i) {
        const std::string p = prefix + std::to_string(i) + ".";
        Block b;
        b.ln_1 = norm_f32(p + "ln_1", d);
        b.ln_2 = norm_f32(p + "ln_2", d);
        b.in_proj = {need(p + "attn.in_proj_weight", {3 * d, d}), need(p + "attn.in_proj_bias", {3 * d})};
        b.out_proj = {need(p + "attn.out_proj.weight", {d, d}), need(p + "attn.out_proj.bias", {d})};
        // The MLP width follows c_fc's rows when that tensor exists. If it is missing, the `need`
        // on the next line throws.
        const int64_t hidden = w.count(p + "mlp.c_fc.weight") ? w[p + "mlp.c_fc.weight"].size(0) : 4 * d;
        b.fc = {need(p + "mlp.c_fc.weight", {hidden, d}), need(p + "mlp.c_fc.bias", {hidden})};
        b.proj = {need(p + "mlp.c_proj.weight", {d, hidden}), need(p + "mlp.c_proj.bias", {d})};
        out.push_back(std::move(b));
      }
      return out;
    };
    const int64_t tw = info.text_width;
    impl->token_embedding = need("token_embedding.weight", {info.vocab_size, tw});
    impl->text_pos = need("positional_embedding", {info.context_length, tw});
    impl->text_projection = need("text_projection", {tw, info.embed_dim});
    impl->ln_final = norm_f32("ln_final", tw);
    impl->text_blocks = blocks("transformer.resblocks.", info.text_layers, tw);
    // -INFINITY above the diagonal and 0 elsewhere, so position i attends only to positions 0..i.
    impl->causal_mask = at::full({info.context_length, info.context_length}, -INFINITY,
                                 at::TensorOptions().dtype(at::kFloat).device(impl->device))
                            .triu_(1);
    // The stored value is a logarithm. A stored 4.6052 gives about 100. When the tensor is absent,
    // the scale stays 1.
    if (w.count("logit_scale")) impl->logit_scale = std::exp(w["logit_scale"].item<float>());

    info.vision_transformer = w.count("visual.proj") > 0;
    if (info.vision_transformer) {
      const at::Tensor& conv = w.at("visual.conv1.weight");
      info.vision_width = static_cast<int>(conv.size(0));
      info.vision_patch_size = static_cast<int>(conv.size(-1));
      int layers = 0;
      for (const auto& [name, t] : w)
        if (name.rfind("visual.", 0) == 0 && name.size() > 25 &&
            name.compare(name.size() - 20, 20, ".attn.in_proj_weight") == 0)
          ++layers;
      info.vision_layers = {layers};
      info.vision_heads = std::max(1, info.vision_width / 64);
      const int64_t positions = need("visual.positional_embedding").size(0);
      // The positional rows are the grid squared plus one class row. 50 rows give grid 7, so the
      // resolution is 7 × 32 = 224. 577 rows with 14 px patches give 24 × 14 = 336.
      const int grid = static_cast<int>(std::lround(std::sqrt(static_cast<double>(positions - 1))));
      if (grid * grid + 1 != positions) throw std::runtime_error("visual.positional_embedding has an unexpected shape");
      info.image_resolution = grid * info.vision_patch_size;
      const int64_t vw = info.vision_width;
      impl->patch_conv = need("visual.conv1.weight", {vw, 3, info.vision_patch_size, info.vision_patch_size});
      impl->class_embedding = need("visual.class_embedding", {vw});
      impl->vit_pos = need("visual.positional_embedding", {positions, vw});
      impl->ln_pre = norm_f32("visual.ln_pre", vw);
      impl->ln_post = norm_f32("visual.ln_post", vw);
      impl->vit_proj = need("visual.proj", {vw, info.embed_dim});
      impl->vit_blocks = blocks("visual.transformer.resblocks.", layers, vw);
    } else {
      if (!w.count("visual.layer1.0.conv1.weight") || !w.count("visual.attnpool.positional_embedding"))
        throw std::runtime_error("neither a vision transformer nor a modified ResNet (no visual.proj, no visual.layer1)");
      for (int layer = 1; layer <= 4; ++layer)
        info.vision_layers.push_back(count_indices(w, "visual.layer" + std::to_string(layer) + "."));
      const int64_t width = w.at("visual.layer1.0.conv1.weight").size(0);
      info.vision_width = static_cast<int>(width);
      // Heads are width × 32 / 64, with width × 32 being the pooling width. Width 64 gives 2048 /
      // 64 = 32 heads.
      info.vision_heads = std::max(1, info.vision_width * 32 / 64);
      const int64_t positions = w.at("visual.attnpool.positional_embedding").size(0);
      const int grid = static_cast<int>(std::lround(std::sqrt(static_cast<double>(positions - 1))));
      if (grid * grid + 1 != positions)
        throw std::runtime_error("visual.attnpool.positional_embedding has an unexpected shape");
      // The tower divides the side by 32, so a 7×7 pooling grid means 224 px input.
      info.image_resolution = grid * 32;
      auto bn = [&](const std::string& p, int64_t c) {
        return BatchNorm{need(p + ".weight", {c}).to(at::kFloat), need(p + ".bias", {c}).to(at::kFloat),
                         need(p + ".running_mean", {c}).to(at::kFloat), need(p + ".running_var", {c}).to(at::kFloat)};
      };
      impl->stem_conv[0] = need("visual.conv1.weight", {width / 2, 3, 3, 3});
      impl->stem_conv[1] = need("visual.conv2.weight", {width / 2, width / 2, 3, 3});
      impl->stem_conv[2] = need("visual.conv3.weight", {width, width / 2, 3, 3});
      for (int i = 0; i < 3; ++i) impl->stem_bn[i] = bn("visual.bn" + std::to_string(i + 1), i == 2 ? width : width / 2);
      int64_t inplanes = width;
      for (int layer = 0; layer < 4; ++layer) {
        // Stage widths are width, 2×, 4× and 8× width, and each block outputs 4 × planes channels.
        // With width 64 that is 64, 128, 256 and 512, with outputs of 256 up to 2048.
        const int64_t planes = width << layer;
        for (int i = 0; i < info.vision_layers[layer]; ++i) {
          const std::string p = "visual.layer" + std::to_string(layer + 1) + "." + std::to_string(i);
          Bottleneck b;
          // The first block of stages 2 to 4 halves the grid.
          b.stride = (i == 0 && layer > 0) ? 2 : 1;
          b.conv1 = need(p + ".conv1.weight", {planes, inplanes, 1, 1});
          b.bn1 = bn(p + ".bn1", planes);
          b.conv2 = need(p + ".conv2.weight", {planes, planes, 3, 3});
          b.bn2 = bn(p + ".bn2", planes);
          b.conv3 = need(p + ".conv3.weight", {planes * 4, planes, 1, 1});
          b.bn3 = bn(p + ".bn3", planes * 4);
          // The shortcut needs a projection when the grid shrinks or the channel count changes.
          // Layer 1's first block qualifies because 64 differs from 256, even with stride 1.
          if (b.stride > 1 || inplanes != planes * 4) {
            b.down_conv = need(p + ".downsample.0.weight", {planes * 4, inplanes, 1, 1});
            b.down_bn = bn(p + ".downsample.1", planes * 4);
          }
          impl->bottlenecks.push_back(std::move(b));
          inplanes = planes * 4;
        }
      }
      const int64_t embed = width * 32;
      impl->pool_pos = need("visual.attnpool.positional_embedding", {positions, embed});
      auto linear = [&](const std::string& p, int64_t out, int64_t in) {
        return Linear{need(p + ".weight", {out, in}), need(p + ".bias", {out})};
      };
      impl->pool_q = linear("visual.attnpool.q_proj", embed, embed);
      impl->pool_k = linear("visual.attnpool.k_proj", embed, embed);
      impl->pool_v = linear("visual.attnpool.v_proj", embed, embed);
      impl->pool_c = linear("visual.attnpool.c_proj", info.embed_dim, embed);
    }
  } catch (const CheckpointError& e) {
    // Other errors get the file name prepended below.
    return fail(e.what());  // it names the file already
  } catch (const std::exception& e) {
    return fail(file.filename().string() + ": " + runtime_message(e));
  }
  QLOG_INFO("CLIP model loaded from {} on {} ({}, {} values per embedding, {} px)", file.string(), options.device,
            compute_precision_name(impl->precision), impl->info.embed_dim, impl->info.image_resolution);
  return std::shared_ptr<ClipModel>(new ClipModel(std::move(impl)));
}

namespace {

// Copies to a row-major float matrix on the CPU: rows are the batch and columns are embedding
// values.
search::EmbeddingMatrix to_matrix(const at::Tensor& t) {
  const at::Tensor f = t.to(at::kCPU).to(at::kFloat).contiguous();
  search::EmbeddingMatrix m;
  m.rows = static_cast<std::size_t>(f.size(0));
  m.dims = static_cast<std::size_t>(f.size(1));
  m.values.assign(f.data_ptr<float>(), f.data_ptr<float>() + f.numel());
  return m;
}

// Runs `body` with the model's thread count, restoring the caller's.
template <typename F>
auto with_threads(int threads, F&& body) {
  const int previous = at::get_num_threads();
  // Restore resets the count when the scope ends, including when `body` throws.
  if (threads != previous) at::set_num_threads(threads);
  struct Restore {
    int previous, threads;
    ~Restore() {
      if (threads != previous) at::set_num_threads(previous);
    }
  } restore{previous, threads};
  return body();
}

}  // namespace

std::optional<search::EmbeddingMatrix> ClipModel::encode_pixels(const std::vector<float>& pixels,
                                                                std::size_t count) const {
  const int64_t r = impl_->info.image_resolution;
  // Needs count × 3 × r × r values. Two images at 224 px need 301056.
  if (count == 0 || pixels.size() != count * 3 * static_cast<std::size_t>(r * r)) {
    QLOG_ERROR("CLIP image input has {} values, not {} images of 3×{}×{}", pixels.size(), count, r, r);
    return std::nullopt;
  }
  c10::InferenceMode guard;
  try {
    return with_threads(impl_->threads, [&] {
      // from_blob wraps the caller's buffer without taking ownership of it. The buffer stays alive
      // for the whole call.
      at::Tensor x = at::from_blob(const_cast<float*>(pixels.data()), {static_cast<int64_t>(count), 3, r, r},
                                   at::TensorOptions().dtype(at::kFloat))
                         .to(impl_->device)
                         .to(impl_->dtype);
      // The tower is chosen by the kind that was loaded.
      return std::optional(to_matrix(impl_->info.vision_transformer ? impl_->vit(x) : impl_->resnet(x)));
    });
  } catch (const std::exception& e) {
    QLOG_ERROR("CLIP image encoding failed: {}", runtime_message(e));
    return std::nullopt;
  }
}

std::optional<search::EmbeddingMatrix> ClipModel::encode_images(std::span<const ClipImageView> images) const {
  // An empty batch gives a 0-row matrix that still has the embedding width.
  if (images.empty()) return search::EmbeddingMatrix{0, static_cast<std::size_t>(impl_->info.embed_dim), {}};
  const int r = impl_->info.image_resolution;
  std::vector<float> pixels;
  pixels.reserve(images.size() * 3 * static_cast<std::size_t>(r) * r);
  for (const ClipImageView& image : images) {
    auto one = clip_preprocess(image, r);
    // One bad image fails the whole batch, so rows stay aligned with the input order.
    if (!one) {
      QLOG_ERROR("CLIP image encoding: the image is empty or malformed ({}×{})", image.width, image.height);
      return std::nullopt;
    }
    pixels.insert(pixels.end(), one->begin(), one->end());
  }
  return encode_pixels(pixels, images.size());
}

std::optional<search::EmbeddingMatrix> ClipModel::encode_token_ids(const std::vector<std::vector<int>>& rows) const {
  const ClipInfo& info = impl_->info;
  if (rows.empty()) return search::EmbeddingMatrix{0, static_cast<std::size_t>(info.embed_dim), {}};
  // Each row is padded with id 0 up to context_length. The text encoder picks its output position
  // by the highest id in the row.
  std::vector<int64_t> ids(rows.size() * static_cast<std::size_t>(info.context_length), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row must hold 1 to context_length ids, each inside the vocabulary. Otherwise nothing is
    // encoded.
    if (rows[i].empty() || static_cast<int>(rows[i].size()) > info.context_length) {
      QLOG_ERROR("CLIP text encoding: a row of {} tokens (1 to {} allowed)", rows[i].size(), info.context_length);
      return std::nullopt;
    }
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      if (rows[i][j] < 0 || rows[i][j] >= info.vocab_size) {
        QLOG_ERROR("CLIP text encoding: token id {} outside the vocabulary of {}", rows[i][j], info.vocab_size);
        return std::nullopt;
      }
      ids[i * info.context_length + j] = rows[i][j];
    }
  }
  c10::InferenceMode guard;
  try {
    return with_threads(impl_->threads, [&] {
      at::Tensor t = at::from_blob(ids.data(), {static_cast<int64_t>(rows.size()), info.context_length},
                                   at::TensorOptions().dtype(at::kLong))
                         .to(impl_->device);
      return std::optional(to_matrix(impl_->text(t)));
    });
  } catch (const std::exception& e) {
    QLOG_ERROR("CLIP text encoding failed: {}", runtime_message(e));
    return std::nullopt;
  }
}

std::optional<search::EmbeddingMatrix> ClipModel::encode_texts(const std::vector<std::string>& texts,
                                                               std::string* error) const {
  if (!impl_->tokenizer) {
    if (error) *error = "the CLIP model has no tokenizer table";
    return std::nullopt;
  }
  std::vector<std::vector<int>> rows;
  for (const std::string& text : texts) {
    std::string why;
    auto ids = impl_->tokenizer->tokenize(text, impl_->info.context_length, false, &why);
    if (!ids) {
      // The text is cut to 60 bytes in the message. The tokenizer's reason follows it.
      if (error) *error = "cannot encode \"" + text.substr(0, 60) + "\": " + why;
      return std::nullopt;
    }
    rows.push_back(std::move(*ids));
  }
  auto out = encode_token_ids(rows);
  // The detailed cause has already been logged by encode_token_ids.
  if (!out && error) *error = "the text encoder failed";
  return out;
}

}  // namespace vantrel::models
