/*
 * Loads a sentence-transformers folder into libtorch tensors and turns texts into embedding rows.
 * The folder holds a BERT or DistilBERT encoder with a WordPiece vocabulary, followed by pooling
 * and optional dense and normalise modules. load reads modules.json, or assumes an encoder with
 * mean pooling. It then reads the encoder's config, tokenizer settings and weights, checking every
 * tensor's shape and fusing the query, key and value projections. encode pads the texts' tokens
 * into a batch, runs the layers on the real tokens only, pools them and applies the post-pooling
 * steps in module order. The Impl's mutex serialises every run, and load_sentence_embedder
 * resolves a hub name to a folder and wraps the model as a TextEmbedder.
 */
#include "models/sentence_embedding.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/cuda.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/json_file.h"
#include "core/logger.h"
#include "models/torch_checkpoint.h"
#include "models/wordpiece_tokenizer.h"
#include "models/thread_scope.h"
#include "models/weights.h"

namespace vantrel::models {

namespace {

namespace fs = std::filesystem;
std::string runtime_message(const std::exception& e) {
  // libtorch's own errors are reported without their backtrace; other exceptions keep their
  // message.
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}

// Checkpoints saved from a task model nest the encoder under its name, and
// old ones call the LayerNorm parameters gamma and beta.
std::string encoder_name(std::string name) {
  // rfind with position 0 is a starts-with test, so a prefix is removed only at the front of the
  // name; "bert.encoder.layer.0.attention.output.LayerNorm.gamma" becomes
  // "encoder.layer.0.attention.output.LayerNorm.weight".
  for (const char* prefix : {"bert.", "distilbert."})
    if (name.rfind(prefix, 0) == 0) name = name.substr(std::string(prefix).size());
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"LayerNorm.gamma", "LayerNorm.weight"},
                                 {"LayerNorm.beta", "LayerNorm.bias"}})
    if (name.size() >= from.size() && name.compare(name.size() - from.size(), from.size(), from) == 0)
      name = name.substr(0, name.size() - from.size()) + to;
  return name;
}

// torch.save archives, read by our own unpickler (tensors and plain values only).
std::optional<WeightMap> read_pickle(const fs::path& path, std::string& error) {
  try {
    WeightMap out;
    // Each tensor is renamed to the encoder's own names, widened to float32 and made contiguous,
    // so later lookups and shape checks see one layout whatever the checkpoint held.
    for (auto& [name, t] : read_torch_checkpoint(path)) out[encoder_name(name)] = t.to(at::kFloat).contiguous();
    return out;
  } catch (const CheckpointError& e) {
    error = e.what();  // it names the file already
    return std::nullopt;
  } catch (const std::exception& e) {
    error = path.string() + " cannot be read as a PyTorch checkpoint: " + runtime_message(e);
    return std::nullopt;
  }
}

std::optional<WeightMap> read_weights(const fs::path& folder, std::string& error) {
  std::error_code ec;
  // model.safetensors wins when both files are present, and it gets the same renaming as a pickle.
  if (fs::exists(folder / "model.safetensors", ec)) return read_safetensors_weights(folder / "model.safetensors", error, encoder_name);
  if (fs::exists(folder / "pytorch_model.bin", ec)) return read_pickle(folder / "pytorch_model.bin", error);
  error = "neither model.safetensors nor pytorch_model.bin is in " + folder.string();
  return std::nullopt;
}

struct Linear {
  at::Tensor w, b;
};
struct Norm {
  at::Tensor w, b;
};
// qkv is the fused query, key and value projection built by load; the norms follow the attention
// block and the feed-forward block.
struct Layer {
  Linear qkv, out, fc1, fc2;
  Norm attn_ln, ffn_ln;
};

// parse_activation never yields Tanh or Identity; only dense modules use them.
enum class Activation { Gelu, GeluTanh, Relu, Silu, Tanh, Identity };

std::optional<Activation> parse_activation(const std::string& name) {
  if (name == "gelu") return Activation::Gelu;
  if (name == "gelu_new" || name == "gelu_pytorch_tanh" || name == "gelu_fast") return Activation::GeluTanh;
  if (name == "relu") return Activation::Relu;
  if (name == "silu" || name == "swish") return Activation::Silu;
  return std::nullopt;
}

at::Tensor activate(const at::Tensor& x, Activation a) {
  switch (a) {
    case Activation::Gelu: return at::gelu(x);
    case Activation::GeluTanh: return at::gelu(x, "tanh");
    case Activation::Relu: return at::relu(x);
    case Activation::Silu: return at::silu(x);
    case Activation::Tanh: return at::tanh(x);
    case Activation::Identity: return x;
  }
  return x;
}

// Activations and biases stay float32; with bfloat16 weights only the
// product runs in bfloat16.
at::Tensor linear(const at::Tensor& x, const Linear& l) {
  // With matching types a single call adds the bias. Otherwise the input is cast to the weight
  // type, for example bfloat16, only for the product, and the result is cast back before the
  // float32 bias is added.
  if (x.scalar_type() == l.w.scalar_type()) return at::linear(x, l.w, l.b);
  at::Tensor y = at::linear(x.to(l.w.scalar_type()), l.w).to(x.scalar_type());
  return l.b.defined() ? y.add_(l.b) : y;
}

enum class PoolMode { Cls, Max, Mean, MeanSqrtLen };

struct DenseStep {
  Linear linear;
  Activation activation = Activation::Identity;
};
// After pooling, in the modules' order.
struct PostStep {
  // Each step is either a dense layer or, when dense is empty, an L2 normalisation of the row.
  std::optional<DenseStep> dense;  // absent: normalise
};

template <class T>
T json_or(const Json& j, const char* key, T fallback) {
  // A missing key, a null value or a value that cannot convert to T all give the fallback, so a
  // damaged setting never throws.
  if (!j.is_object() || !j.contains(key) || j.at(key).is_null()) return fallback;
  try {
    return j.at(key).get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

// tokenizer_config.json names special tokens as text or as {"content": ...}.
std::string token_name(const Json& config, const char* key, const std::string& fallback) {
  // Any other form of the entry, or its absence, keeps the fallback.
  if (!config.is_object() || !config.contains(key)) return fallback;
  const Json& v = config.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("content") && v.at("content").is_string()) return v.at("content").get<std::string>();
  return fallback;
}

}  // namespace

struct SentenceEmbeddingModel::Impl {
  SentenceEmbeddingInfo info;
  std::optional<WordPieceTokenizer> tokenizer;
  at::Device device = at::kCPU;
  ComputePrecision precision = ComputePrecision::Float32;
  // The type of the linear layers' weights, and so of their products; embeddings, biases and norms
  // stay float32.
  at::ScalarType dtype = at::kFloat;
  // Thread count set by ThreadScope around each run.
  int threads = 1;
  double ln_eps = 1e-12;
  Activation activation = Activation::Gelu;

  // type_emb is also undefined for a BERT whose config gives a type vocabulary of 0.
  at::Tensor word_emb, pos_emb, type_emb;  // type_emb undefined for DistilBERT
  Norm emb_ln;
  std::vector<Layer> layers;
  std::vector<PoolMode> pooling;
  std::vector<PostStep> post;
  // Held by hidden_states and encode for a whole run, so concurrent calls run one after another.
  std::mutex mutex;

  // Float32 on the model's device: the options for activations, masks, biases and norms.
  at::TensorOptions opts() const { return at::TensorOptions().device(device).dtype(at::kFloat); }

  // Normalises over the last dimension, the model width.
  at::Tensor norm(const at::Tensor& x, const Norm& n) const { return at::layer_norm(x, {x.size(-1)}, n.w, n.b, ln_eps); }

  // Last hidden states of the batch's tokens without padding: [tokens, width]
  // in row order, with `index` the tokens' positions in the padded batch.
  at::Tensor forward(const at::Tensor& ids, const at::Tensor& mask, at::Tensor& index) const {
    const int64_t rows = ids.size(0), length = ids.size(1), width = info.width, heads = info.heads;
    const int64_t head_dim = width / heads;
    const at::Tensor flat_mask = mask.reshape({-1});
    index = at::nonzero(flat_mask).reshape({-1});
    // With no padding the index covers every position, and all gathers and scatters are skipped.
    const bool padded = index.size(0) != rows * length;
    // Positions 0…length−1 repeat for every row, so each token keeps its position within its own
    // row.
    const at::Tensor positions = at::arange(length, ids.options()).repeat({rows});
    const at::Tensor tok_ids = padded ? ids.reshape({-1}).index_select(0, index) : ids.reshape({-1});
    const at::Tensor tok_pos = padded ? positions.index_select(0, index) : positions;

    at::Tensor x = word_emb.index_select(0, tok_ids) + pos_emb.index_select(0, tok_pos);
    // Every token gets the first token type's embedding, as for a single-segment input.
    if (type_emb.defined()) x.add_(type_emb[0]);
    x = norm(x, emb_ln);

    // Padded keys get no weight; every row has at least [CLS] and [SEP].
    const at::Tensor key_bias =
        padded ? at::zeros({rows, 1, 1, length}, opts())
                     .masked_fill_(mask.reshape({rows, 1, 1, length}).eq(0), -std::numeric_limits<float>::infinity())
               : at::Tensor();
    for (const Layer& l : layers) {
      at::Tensor qkv = linear(x, l.qkv);  // [tokens, 3 × width], queries already scaled
      // Padded query positions get zero rows; their outputs are dropped when the context is
      // gathered at index below.
      if (padded) qkv = at::zeros({rows * length, 3 * width}, opts()).index_copy_(0, index, qkv);
      // The view splits the fused columns in their load order (queries, keys, values) into [3,
      // rows, heads, length, head_dim].
      qkv = qkv.view({rows, length, 3, heads, head_dim}).permute({2, 0, 3, 1, 4});
      const at::Tensor q = qkv[0], k = qkv[1], v = qkv[2];  // [rows, heads, length, head_dim]
      // No division by √head_dim here, because load folded that scale into the query weights and
      // bias.
      at::Tensor scores = at::matmul(q, k.transpose(-1, -2));
      if (padded) scores.add_(key_bias);
      at::Tensor context = at::matmul(at::softmax(scores, -1), v).permute({0, 2, 1, 3}).reshape({rows * length, width});
      if (padded) context = context.index_select(0, index);
      // Residual first, then LayerNorm: the norm comes after each block, as in BERT, so changing
      // the order changes every output.
      x = norm(linear(context, l.out).add_(x), l.attn_ln);
      at::Tensor h = activate(linear(x, l.fc1), activation);
      x = norm(linear(h, l.fc2).add_(x), l.ffn_ln);
    }
    return x;
  }

  at::Tensor to_padded(const at::Tensor& tokens, const at::Tensor& index, int64_t rows, int64_t length,
                       float fill) const {
    // Without padding the tokens only need reshaping; otherwise padded positions get the fill
    // value.
    if (tokens.size(0) == rows * length) return tokens.view({rows, length, -1});
    return at::full({rows * length, tokens.size(1)}, fill, opts())
        .index_copy_(0, index, tokens)
        .view({rows, length, -1});
  }

  at::Tensor pool(const at::Tensor& tokens, const at::Tensor& index, const at::Tensor& mask) const {
    const int64_t rows = mask.size(0), length = mask.size(1);
    // Counts the real tokens of each row; the lower bound keeps the division finite for a row with
    // none.
    const at::Tensor counts = mask.sum(1, /*keepdim=*/true).to(at::kFloat).clamp_min(1e-9);
    std::vector<at::Tensor> parts;
    for (PoolMode mode : pooling) {
      switch (mode) {
        case PoolMode::Cls: parts.push_back(to_padded(tokens, index, rows, length, 0.f).select(1, 0)); break;
        case PoolMode::Max:
          // A fill of -1e9 keeps padded positions from winning the maximum.
          parts.push_back(std::get<0>(to_padded(tokens, index, rows, length, -1e9f).max(1)));
          break;
        // Padded positions are zero, so the sum is over real tokens only. Three real tokens are
        // summed and divided by 3 for Mean, or by √3 for MeanSqrtLen.
        case PoolMode::Mean: parts.push_back(to_padded(tokens, index, rows, length, 0.f).sum(1) / counts); break;
        case PoolMode::MeanSqrtLen:
          parts.push_back(to_padded(tokens, index, rows, length, 0.f).sum(1) / counts.sqrt());
          break;
      }
    }
    // Parts join along the feature axis in the pooling vector's order, which load fixes as cls,
    // max, mean, mean_sqrt_len. Cls with mean at width 384 gives 768 values.
    at::Tensor v = parts.size() == 1 ? parts[0] : at::cat(parts, 1);
    for (const PostStep& step : post) {
      if (step.dense) v = activate(linear(v, step.dense->linear), step.dense->activation);
      else v = v / v.norm(2, 1, /*keepdim=*/true).clamp_min(1e-12);
    }
    return v;
  }

  std::pair<at::Tensor, at::Tensor> to_tensors(const TokenBatch& batch) const {
    // Every failure here throws, and the callers rewrap it with the model's failure message.
    if (batch.rows == 0 || batch.length == 0 || batch.ids.size() != batch.rows * batch.length ||
        batch.mask.size() != batch.ids.size())
      throw std::runtime_error("malformed token batch");
    for (std::size_t r = 0; r < batch.rows; ++r)
      if (batch.mask[r * batch.length] == 0) throw std::runtime_error("a text of the batch has no tokens");
    for (int64_t id : batch.ids)
      if (id < 0 || id >= info.vocab_size) throw std::runtime_error("token id outside the vocabulary");
    // A longer batch would index past the position table in forward.
    if (batch.length > static_cast<std::size_t>(pos_emb.size(0)))
      throw std::runtime_error("more tokens than the model's positions");
    const auto shape = std::vector<int64_t>{static_cast<int64_t>(batch.rows), static_cast<int64_t>(batch.length)};
    // from_blob wraps the caller's vector without copying, and the final argument forces a copy,
    // so the tensors never point into the batch.
    at::Tensor ids = at::from_blob(const_cast<int64_t*>(batch.ids.data()), shape, at::kLong).to(device, at::kLong, false, true);
    at::Tensor mask = at::from_blob(const_cast<int64_t*>(batch.mask.data()), shape, at::kLong).to(device, at::kLong, false, true);
    return {ids, mask};
  }
};

SentenceEmbeddingModel::SentenceEmbeddingModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SentenceEmbeddingModel::~SentenceEmbeddingModel() = default;

const SentenceEmbeddingInfo& SentenceEmbeddingModel::info() const { return impl_->info; }
ComputePrecision SentenceEmbeddingModel::precision() const { return impl_->precision; }

std::vector<int> SentenceEmbeddingModel::tokenize(const std::string& text) const {
  // Encoding is capped at max_seq_length, so no row can exceed the position table that load
  // clamped it to.
  return impl_->tokenizer->encode(text, static_cast<std::size_t>(impl_->info.max_seq_length));
}

// The batch length is the longest text's token count. Shorter rows are filled with the pad id and
// mask 0: texts of 5 and 3 tokens give length 5, and the second row's mask is 11100. No texts give
// 0 rows, which to_tensors refuses.
TokenBatch SentenceEmbeddingModel::tokenize_batch(const std::vector<std::string>& texts) const {
  std::vector<std::vector<int>> all;
  all.reserve(texts.size());
  std::size_t length = 0;
  for (const std::string& t : texts) {
    all.push_back(tokenize(t));
    length = std::max(length, all.back().size());
  }
  TokenBatch batch;
  batch.rows = texts.size();
  batch.length = length;
  batch.ids.assign(batch.rows * length, impl_->tokenizer->pad_id());
  batch.mask.assign(batch.rows * length, 0);
  for (std::size_t r = 0; r < all.size(); ++r)
    for (std::size_t i = 0; i < all[r].size(); ++i) {
      batch.ids[r * length + i] = all[r][i];
      batch.mask[r * length + i] = 1;
    }
  return batch;
}

// Returns [rows, length, width] float32 values in row-major order on the CPU, with zeros at padded
// positions.
std::vector<float> SentenceEmbeddingModel::hidden_states(const TokenBatch& batch) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  try {
    c10::InferenceMode guard;
    ThreadScope threads(impl_->threads);
    auto [ids, mask] = impl_->to_tensors(batch);
    at::Tensor index;
    const at::Tensor tokens = impl_->forward(ids, mask, index);
    const at::Tensor padded = impl_->to_padded(tokens, index, ids.size(0), ids.size(1), 0.f).to(at::kCPU).contiguous();
    return {padded.data_ptr<float>(), padded.data_ptr<float>() + padded.numel()};
  } catch (const std::exception& e) {
    throw std::runtime_error("the sentence-embedding model failed: " + runtime_message(e));
  }
}

search::EmbeddingMatrix SentenceEmbeddingModel::encode(const std::vector<std::string>& texts) const {
  search::EmbeddingMatrix out;
  out.dims = static_cast<std::size_t>(impl_->info.dims);
  // No texts give 0 rows and no values, but dims is still set.
  if (texts.empty()) return out;
  // A caller's huge batch would need attention scores for all its rows at
  // once: it runs in slices instead.
  constexpr std::size_t kMostRows = 128;
  // For example, 300 texts run as slices of 128, 128 and 44. Each recursive call takes the lock on
  // its own, and the values are appended in text order.
  if (texts.size() > kMostRows) {
    out.rows = texts.size();
    out.values.reserve(texts.size() * out.dims);
    for (std::size_t i = 0; i < texts.size(); i += kMostRows) {
      const auto first = texts.begin() + static_cast<std::ptrdiff_t>(i);
      const auto last = texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + kMostRows));
      const search::EmbeddingMatrix part = encode(std::vector<std::string>(first, last));
      out.values.insert(out.values.end(), part.values.begin(), part.values.end());
    }
    return out;
  }
  // Tokenizing happens before the lock is taken; only the tensor work is serialised.
  const TokenBatch batch = tokenize_batch(texts);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  try {
    c10::InferenceMode guard;
    ThreadScope threads(impl_->threads);
    auto [ids, mask] = impl_->to_tensors(batch);
    at::Tensor index;
    const at::Tensor tokens = impl_->forward(ids, mask, index);
    // Moved to the CPU as contiguous float32 so the raw pointer below reads rows × dims values in
    // order.
    const at::Tensor v = impl_->pool(tokens, index, mask).to(at::kCPU, at::kFloat).contiguous();
    out.rows = texts.size();
    out.values.assign(v.data_ptr<float>(), v.data_ptr<float>() + v.numel());
    return out;
  } catch (const std::exception& e) {
    throw std::runtime_error("the sentence-embedding model failed: " + runtime_message(e));
  }
}

namespace {

struct EncoderConfig {
  std::string architecture;
  int layers = 0, width = 0, heads = 0, ffn = 0, vocab = 0, positions = 0, type_vocab = 0;
  double ln_eps = 1e-12;
  std::string activation = "gelu";
};

// Without model_type, an "n_layers" key marks a DistilBERT config and anything else is read as
// BERT. DistilBERT keeps type_vocab 0 and the default epsilon. Width must divide evenly by heads:
// 384 with 12 heads gives a head width of 32.
std::optional<EncoderConfig> read_encoder_config(const fs::path& file, std::string& error) {
  auto j = read_json_file(file, &error);
  if (!j) return std::nullopt;
  if (!j->is_object()) {
    error = "config.json is not a JSON object";
    return std::nullopt;
  }
  EncoderConfig c;
  std::string type = json_or<std::string>(*j, "model_type", "");
  if (type.empty()) type = j->contains("n_layers") ? "distilbert" : "bert";
  c.architecture = type;
  if (type == "distilbert") {
    c.layers = json_or(*j, "n_layers", 0);
    c.width = json_or(*j, "dim", 0);
    c.heads = json_or(*j, "n_heads", 0);
    c.ffn = json_or(*j, "hidden_dim", 0);
    c.activation = json_or<std::string>(*j, "activation", "gelu");
  } else if (type == "bert") {
    c.layers = json_or(*j, "num_hidden_layers", 0);
    c.width = json_or(*j, "hidden_size", 0);
    c.heads = json_or(*j, "num_attention_heads", 0);
    c.ffn = json_or(*j, "intermediate_size", 0);
    c.activation = json_or<std::string>(*j, "hidden_act", "gelu");
    c.type_vocab = json_or(*j, "type_vocab_size", 2);
    c.ln_eps = json_or(*j, "layer_norm_eps", 1e-12);
    const std::string position_type = json_or<std::string>(*j, "position_embedding_type", "absolute");
    if (position_type != "absolute") {
      error = "position embeddings of the kind \"" + position_type + "\" are not supported";
      return std::nullopt;
    }
  } else {
    error = "the architecture \"" + type + "\" is not supported (BERT and DistilBERT are)";
    return std::nullopt;
  }
  c.vocab = json_or(*j, "vocab_size", 0);
  c.positions = json_or(*j, "max_position_embeddings", 512);
  const auto sane = [](int v, int most) { return v > 0 && v <= most; };
  if (!sane(c.layers, 256) || !sane(c.width, 1 << 16) || !sane(c.heads, 1024) || !sane(c.ffn, 1 << 18) ||
      !sane(c.vocab, 1 << 22) || !sane(c.positions, 1 << 16) || c.width % c.heads != 0 || c.type_vocab < 0) {
    error = "config.json gives missing or impossible model sizes";
    return std::nullopt;
  }
  return c;
}

}  // namespace

std::shared_ptr<SentenceEmbeddingModel> SentenceEmbeddingModel::load(const fs::path& folder,
                                                                     const SentenceEmbeddingOptions& options,
                                                                     std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<SentenceEmbeddingModel> {
    QLOG_ERROR("Cannot load the sentence-embedding model from {}: {}", folder.string(), why);
    if (error) *error = why;
    return nullptr;
  };
  std::string err;
  std::error_code ec;
  // Everything is loaded into impl first, and the model object is only built once every check has
  // passed.
  auto impl = std::make_unique<Impl>();
  SentenceEmbeddingInfo& info = impl->info;

  // The modules: the encoder at the folder's root, then pooling, optional
  // dense layers and normalisation.
  struct Module {
    std::string kind;
    fs::path path;
  };
  std::vector<Module> modules;
  if (fs::exists(folder / "modules.json", ec)) {
    auto j = read_json_file(folder / "modules.json", &err);
    if (!j) return fail("modules.json: " + err);
    if (!j->is_array()) return fail("modules.json is not a list");
    for (const Json& m : *j) {
      const std::string type = json_or<std::string>(m, "type", "");
      const std::string path = json_or<std::string>(m, "path", "");
      const fs::path rel(path);
      // Module paths must stay inside the folder: an absolute path or any ".." part, as in "../x",
      // is refused.
      if (rel.is_absolute() || std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == ".."; }))
        return fail("modules.json names a path outside the model folder: " + path);
      // The kind is the type's last dotted part, so "sentence_transformers.models.Pooling" gives
      // "Pooling". A type without a dot is kept whole, because npos + 1 is 0.
      modules.push_back({type.substr(type.rfind('.') + 1), folder / rel});
    }
  } else {
    // Without modules.json the encoder sits at the folder's root, and the empty pooling path
    // selects mean pooling further down.
    modules = {{"Transformer", folder}, {"Pooling", fs::path()}};
  }
  if (modules.size() < 2 || modules[0].kind != "Transformer" || modules[1].kind != "Pooling")
    return fail("modules.json must list the Transformer and then the Pooling module");
  const fs::path encoder_dir = modules[0].path;

  auto config = read_encoder_config(encoder_dir / "config.json", err);
  if (!config) return fail(err);
  info.architecture = config->architecture;
  info.layers = config->layers;
  info.width = config->width;
  info.heads = config->heads;
  info.ffn = config->ffn;
  info.vocab_size = config->vocab;
  impl->ln_eps = config->ln_eps;
  const auto act = parse_activation(config->activation);
  if (!act) return fail("the activation \"" + config->activation + "\" is not supported");
  impl->activation = *act;

  // The tokenizer, with sentence-transformers' own length and case settings.
  const Json tok_config = read_json_file(encoder_dir / "tokenizer_config.json").value_or(Json::object());
  const Json st_config = read_json_file(encoder_dir / "sentence_bert_config.json").value_or(Json::object());
  WordPieceOptions wp;
  wp.lower_case = json_or(tok_config, "do_lower_case", true);
  if (tok_config.is_object() && tok_config.contains("strip_accents") && tok_config.at("strip_accents").is_boolean())
    wp.strip_accents = tok_config.at("strip_accents").get<bool>();
  wp.split_cjk = json_or(tok_config, "tokenize_chinese_chars", true);
  // The sentence-transformers setting forces lower-casing. When strip_accents was left unset, it
  // takes the tokenizer's own lower-casing value from before this override.
  if (json_or(st_config, "do_lower_case", false)) {
    wp.strip_accents = wp.strip_accents.value_or(wp.lower_case);
    wp.lower_case = true;
  }
  wp.unk_token = token_name(tok_config, "unk_token", wp.unk_token);
  wp.cls_token = token_name(tok_config, "cls_token", wp.cls_token);
  wp.sep_token = token_name(tok_config, "sep_token", wp.sep_token);
  wp.pad_token = token_name(tok_config, "pad_token", wp.pad_token);
  if (!fs::exists(encoder_dir / "vocab.txt", ec))
    return fail("vocab.txt is missing (only WordPiece tokenizers are supported)");
  // Vocabulary entries are capped at the model's vocabulary size, and a larger file is refused
  // below.
  wp.max_entries = static_cast<std::size_t>(info.vocab_size);
  impl->tokenizer = WordPieceTokenizer::load(encoder_dir / "vocab.txt", wp, &err);
  if (!impl->tokenizer) return fail("vocab.txt: " + err);
  if (impl->tokenizer->size() > static_cast<std::size_t>(info.vocab_size))
    return fail("vocab.txt has more entries than the model's vocabulary size");
  // Precedence: sentence_bert_config's max_seq_length, then a tokenizer model_max_length below
  // 1e6, then the position count. The result is clamped to [2, positions], so 256 with 512
  // positions stays 256.
  int max_len = json_or(st_config, "max_seq_length", 0);
  if (max_len <= 0) {
    const double model_max = json_or(tok_config, "model_max_length", 0.0);
    max_len = model_max > 0 && model_max < 1e6 ? static_cast<int>(model_max) : config->positions;
  }
  info.max_seq_length = std::clamp(max_len, 2, config->positions);

  if (options.device == "cuda") {
    if (!torch::cuda::is_available()) return fail("CUDA was asked for but is not available");
    impl->device = at::Device(at::kCUDA);
  } else if (options.device != "cpu") {
    return fail("unknown device " + options.device);
  }
  impl->precision = resolve_precision(options.precision, options.device);
  impl->dtype = impl->precision == ComputePrecision::BFloat16 ? at::kBFloat16 : at::kFloat;
  // 0 or less means one thread per hardware thread, and at least 1 when the count is unknown.
  impl->threads = options.threads > 0 ? options.threads
                                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  // The guard keeps libtorch from tracking gradients for the tensors built while loading.
  c10::InferenceMode guard;
  try {
    auto weights = read_weights(encoder_dir, err);
    if (!weights) return fail(err);
    std::string missing;
    // Records only the first missing or misshapen tensor and returns an undefined one, so loading
    // goes on and the single message is reported once all layers are read.
    auto get = [&](WeightMap& map, const std::string& name, std::vector<int64_t> shape) -> at::Tensor {
      auto it = map.find(name);
      if (it == map.end()) {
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
    // Linear weights take the compute type, while embeddings, biases and norms stay float32 so
    // that only matrix products run in bfloat16.
    auto place = [&](const at::Tensor& t) { return t.defined() ? t.to(o).contiguous() : t; };
    auto place_w = [&](const at::Tensor& t) { return t.defined() ? t.to(wo).contiguous() : t; };
    auto lin = [&](const std::string& p, int64_t out, int64_t in) {
      return Linear{get(*weights, p + ".weight", {out, in}), get(*weights, p + ".bias", {out})};
    };
    auto placed = [&](const Linear& l) { return Linear{place_w(l.w), place(l.b)}; };
    auto norm = [&](const std::string& p, int64_t n) {
      return Norm{place(get(*weights, p + ".weight", {n})), place(get(*weights, p + ".bias", {n}))};
    };
    const int64_t d = info.width, f = info.ffn;
    // The scale is 1/√head_dim, for example 1/√32 ≈ 0.177 for width 384 and 12 heads. Scaling both
    // the query weight and its bias equals scaling the query itself.
    const double scale = 1.0 / std::sqrt(static_cast<double>(d / info.heads));
    // One product for queries, keys and values, the attention scale folded into the queries.
    auto fused = [&](const Linear& q, const Linear& k, const Linear& v) {
      // If any part is missing, get has already recorded the reason, and an empty Linear stands in
      // until the check below fails the load.
      if (!q.w.defined() || !k.w.defined() || !v.w.defined() || !q.b.defined() || !k.b.defined() || !v.b.defined())
        return Linear{};
      // Concatenating along the output axis gives [3·width, width] with query, key and value
      // columns in the order forward's view expects.
      return Linear{place_w(at::cat({q.w * scale, k.w, v.w})), place(at::cat({q.b * scale, k.b, v.b}))};
    };

    impl->word_emb = place(get(*weights, "embeddings.word_embeddings.weight", {info.vocab_size, d}));
    impl->pos_emb = place(get(*weights, "embeddings.position_embeddings.weight", {config->positions, d}));
    impl->emb_ln = norm("embeddings.LayerNorm", d);
    if (info.architecture == "bert" && config->type_vocab > 0)
      impl->type_emb = place(get(*weights, "embeddings.token_type_embeddings.weight", {config->type_vocab, d}));
    for (int i = 0; i < info.layers; ++i) {
      Layer l;
      if (info.architecture == "distilbert") {
        const std::string p = "transformer.layer." + std::to_string(i);
        l.qkv = fused(lin(p + ".attention.q_lin", d, d), lin(p + ".attention.k_lin", d, d),
                      lin(p + ".attention.v_lin", d, d));
        l.out = placed(lin(p + ".attention.out_lin", d, d));
        l.attn_ln = norm(p + ".sa_layer_norm", d);
        l.fc1 = placed(lin(p + ".ffn.lin1", f, d));
        l.fc2 = placed(lin(p + ".ffn.lin2", d, f));
        l.ffn_ln = norm(p + ".output_layer_norm", d);
      } else {
        const std::string p = "encoder.layer." + std::to_string(i);
        l.qkv = fused(lin(p + ".attention.self.query", d, d), lin(p + ".attention.self.key", d, d),
                      lin(p + ".attention.self.value", d, d));
        l.out = placed(lin(p + ".attention.output.dense", d, d));
        l.attn_ln = norm(p + ".attention.output.LayerNorm", d);
        l.fc1 = placed(lin(p + ".intermediate.dense", f, d));
        l.fc2 = placed(lin(p + ".output.dense", d, f));
        l.ffn_ln = norm(p + ".output.LayerNorm", d);
      }
      impl->layers.push_back(std::move(l));
    }
    if (!missing.empty()) return fail(missing);
    // A tensor of the layer one past the last, such as "encoder.layer.6." for a 6-layer config,
    // means the weights and config disagree.
    const std::string extra_layer =
        (info.architecture == "distilbert" ? "transformer.layer." : "encoder.layer.") + std::to_string(info.layers) + ".";
    for (const auto& [name, t] : *weights)
      if (name.rfind(extra_layer, 0) == 0) return fail("the weights hold more layers than config.json names");

    // Pooling: the modes sentence-transformers concatenates, in its order.
    Json pool_config = Json::object();
    if (!modules[1].path.empty()) {
      auto j = read_json_file(modules[1].path / "config.json", &err);
      if (!j) return fail("pooling config.json: " + err);
      pool_config = *j;
    } else {
      // With no pooling module, the default is mean pooling alone.
      pool_config = {{"pooling_mode_mean_tokens", true}};
    }
    const std::vector<std::pair<const char*, PoolMode>> known = {{"pooling_mode_cls_token", PoolMode::Cls},
                                                                 {"pooling_mode_max_tokens", PoolMode::Max},
                                                                 {"pooling_mode_mean_tokens", PoolMode::Mean},
                                                                 {"pooling_mode_mean_sqrt_len_tokens", PoolMode::MeanSqrtLen}};
    const std::vector<std::pair<const char*, const char*>> names = {{"pooling_mode_cls_token", "cls"},
                                                                    {"pooling_mode_max_tokens", "max"},
                                                                    {"pooling_mode_mean_tokens", "mean"},
                                                                    {"pooling_mode_mean_sqrt_len_tokens", "mean_sqrt_len_tokens"}};
    // Modes are taken in this fixed order whatever order the config lists them in, so the
    // concatenated layout is stable.
    for (std::size_t i = 0; i < known.size(); ++i)
      if (json_or(pool_config, known[i].first, false)) {
        impl->pooling.push_back(known[i].second);
        info.pooling += (info.pooling.empty() ? "" : "+") + std::string(names[i].second);
      }
    for (const char* unsupported : {"pooling_mode_weightedmean_tokens", "pooling_mode_lasttoken"})
      if (json_or(pool_config, unsupported, false))
        return fail(std::string("the pooling mode ") + unsupported + " is not supported");
    if (impl->pooling.empty()) return fail("the pooling configuration enables no mode");
    // A missing width is taken to equal the encoder's width.
    if (const int dim = json_or(pool_config, "word_embedding_dimension", d); dim != d)
      return fail("the pooling configuration's width differs from the encoder's");
    // Each pooling mode contributes one encoder-width block, e.g. 2 modes at 384 give 768.
    int dims = static_cast<int>(d * impl->pooling.size());

    // Later modules apply in listed order. A Dense layer's in_features must equal the current dims
    // and its out_features becomes the new dims; Normalize leaves dims unchanged.
    for (std::size_t m = 2; m < modules.size(); ++m) {
      if (modules[m].kind == "Normalize") {
        impl->post.push_back(PostStep{});
        info.normalize = true;
      } else if (modules[m].kind == "Dense") {
        auto j = read_json_file(modules[m].path / "config.json", &err);
        if (!j) return fail("dense config.json: " + err);
        const int in = json_or(*j, "in_features", 0), out = json_or(*j, "out_features", 0);
        if (in != dims || out <= 0 || out > (1 << 16)) return fail("the dense layer's sizes do not fit");
        const std::string fn = json_or<std::string>(*j, "activation_function", "torch.nn.modules.linear.Identity");
        DenseStep step;
        // The activation is matched by its class name's ending, so
        // "torch.nn.modules.activation.Tanh" gives Tanh.
        if (fn.size() >= 4 && fn.compare(fn.size() - 4, 4, "Tanh") == 0) step.activation = Activation::Tanh;
        else if (fn.size() >= 8 && fn.compare(fn.size() - 8, 8, "Identity") == 0) step.activation = Activation::Identity;
        else return fail("the dense layer's activation " + fn + " is not supported");
        auto dense_weights = read_weights(modules[m].path, err);
        if (!dense_weights) return fail(err);
        step.linear.w = place_w(get(*dense_weights, "linear.weight", {out, in}));
        // A layer configured without a bias leaves b undefined, and linear then skips the
        // addition.
        if (json_or(*j, "bias", true)) step.linear.b = place(get(*dense_weights, "linear.bias", {out}));
        // Checked here because get records into the same message used for the encoder.
        if (!missing.empty()) return fail(missing);
        impl->post.push_back(PostStep{step});
        dims = out;
      } else {
        return fail("the module " + modules[m].kind + " is not supported");
      }
    }
    info.dims = dims;

    QLOG_INFO("Loaded the sentence-embedding model from {} ({}, {} layers of width {}, {} pooling{}, {} on {})",
              folder.string(), info.architecture, info.layers, info.width, info.pooling,
              info.normalize ? ", normalised" : "", compute_precision_name(impl->precision), impl->device.str());
    return std::shared_ptr<SentenceEmbeddingModel>(new SentenceEmbeddingModel(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(runtime_message(e));
  }
}

const ModelFileSet& sentence_embedding_model_files() {
  // Built on the first call and shared by every later one; weights_any_of names the two weight
  // files read_weights accepts.
  static const ModelFileSet files = [] {
    ModelFileSet s;
    s.files = {{"config.json"},
               {"vocab.txt"},
               {"modules.json", false},
               {"sentence_bert_config.json", false},
               {"tokenizer_config.json", false},
               {"special_tokens_map.json", false},
               {"1_Pooling/config.json", false},
               {"2_Dense/config.json", false},
               {"2_Dense/model.safetensors", false, true},
               {"2_Dense/pytorch_model.bin", false, true}};
    s.weights_any_of = {"model.safetensors", "pytorch_model.bin"};
    return s;
  }();
  return files;
}

namespace {

// Adapts the model to the search embedder interface; encode_batch passes straight to encode, and
// failures surface as the runtime_error it throws.
class SentenceEmbedder final : public search::TextEmbedder {
 public:
  SentenceEmbedder(std::string name, std::shared_ptr<SentenceEmbeddingModel> model)
      : name_(std::move(name)), model_(std::move(model)) {}
  std::string model_name() const override { return name_; }
  std::size_t dims() const override { return static_cast<std::size_t>(model_->info().dims); }
  search::EmbeddingMatrix encode_batch(const std::vector<std::string>& texts) override { return model_->encode(texts); }

 private:
  std::string name_;
  std::shared_ptr<SentenceEmbeddingModel> model_;
};

}  // namespace

std::unique_ptr<search::TextEmbedder> load_sentence_embedder(const std::string& name_or_dir, const HubOptions& hub,
                                                             const SentenceEmbeddingOptions& options,
                                                             std::string* error, bool* cancelled) {
  // The hub resolution and the load each report their own reason through error, and a null result
  // means one of them failed.
  auto folder = resolve_hub_model(name_or_dir, "sentence-transformers", sentence_embedding_model_files(),
                                  "config.json", "sentence-embedding", hub, error, cancelled);
  if (!folder) return nullptr;
  auto model = SentenceEmbeddingModel::load(*folder, options, error);
  if (!model) return nullptr;
  // model_name reports the caller's text as given, not the resolved folder.
  return std::make_unique<SentenceEmbedder>(name_or_dir, std::move(model));
}

}  // namespace vantrel::models
