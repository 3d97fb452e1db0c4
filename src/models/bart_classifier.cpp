/*
 * Loads a BART sequence-pair classifier from a folder (tokenizer files, config.json, weights) and
 * runs zero-shot text classification with it through LibTorch. BartTokenizer::load builds the
 * byte-level token and merge tables, and BartClassifier::load checks the config, matches every
 * weight's shape against the configured dimensions, then moves weights to CUDA when asked and
 * casts matrix weights when bfloat16 is chosen. BartClassifier::random builds the same structure
 * from a seed. zero_shot turns each candidate label into a hypothesis, pairs it with the text
 * through encode_pair, and hands the rows to logits, which pads them into one batch and runs
 * Impl::forward under the model's mutex.
 */
#include "models/bart_classifier.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "models/byte_bpe.h"
#include "models/torch_checkpoint.h"
#include "models/thread_scope.h"
#include "models/weights.h"

namespace vantrel::models {

namespace fs = std::filesystem;

namespace {

// The length prefix keeps keys apart even though the two pieces are joined without a separator:
// "ab"+"c" gives "2:abc" while "a"+"bc" gives "1:abc".
std::string pair_key(std::string_view left, std::string_view right) {
  std::string key = std::to_string(left.size());
  key += ':';
  key.append(left).append(right);
  return key;
}

// c10 errors carry a backtrace in what(); the backtrace-free text keeps logged and returned
// messages short. Any other exception gives its what() unchanged.
std::string runtime_message(const std::exception& e) {
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}

}  // namespace

// --- tokenizer ---

std::optional<BartTokenizer> BartTokenizer::load(const fs::path& folder, std::string* error) {
  // Each failure is logged with the folder, copied into *error when the caller passed one, and
  // becomes an empty result.
  auto fail = [&](const std::string& why) -> std::optional<BartTokenizer> {
    QLOG_ERROR("Cannot load the classifier's tokenizer from {}: {}", folder.string(), why);
    if (error) *error = why;
    return std::nullopt;
  };
  const auto vocab_text = read_text_file(folder / "vocab.json");
  if (!vocab_text) return fail("vocab.json cannot be read");
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so a
  // broken file takes the same failure path as a non-object one.
  const nlohmann::json vocab = nlohmann::json::parse(*vocab_text, nullptr, /*allow_exceptions=*/false);
  if (!vocab.is_object()) return fail("vocab.json is not a JSON object");
  BartTokenizer t;
  auto ids = std::make_shared<std::unordered_map<std::string, int>>();
  ids->reserve(vocab.size() * 2);
  std::optional<int> bos, eos, pad, unk;
  // Non-integer and negative ids are skipped. vocab_size_ ends one past the largest id seen,
  // special tokens included, so gaps in the numbering still count toward it.
  for (const auto& [key, value] : vocab.items()) {
    if (!value.is_number_integer()) continue;
    const int id = value.get<int>();
    if (id < 0) continue;
    t.vocab_size_ = std::max<std::size_t>(t.vocab_size_, static_cast<std::size_t>(id) + 1);
    if (key == "<s>") bos = id;
    else if (key == "</s>") eos = id;
    else if (key == "<pad>") pad = id;
    else if (key == "<unk>") unk = id;
    // The four special tokens are recorded first. Any key of the form <...> longer than two
    // characters then stays out of the text table, so encode can never produce it from plain text.
    if (key.size() > 2 && key.front() == '<' && key.back() == '>') continue;  // special tokens are not text
    // Keys are stored by their raw bytes; a key that printable_to_bytes rejects is dropped without
    // failing the load.
    if (auto raw = printable_to_bytes(key)) ids->emplace(std::move(*raw), id);
  }
  if (!bos || !eos || !pad || !unk) return fail("vocab.json lacks one of <s>, </s>, <pad>, <unk>");
  t.bos_ = *bos, t.eos_ = *eos, t.pad_ = *pad, t.unk_ = *unk;

  // One "left right" pair per line; rank counts the accepted pairs in file order from 0 and is
  // what byte_pair_merge compares.
  const auto merges_text = read_text_file(folder / "merges.txt");
  if (!merges_text) return fail("merges.txt cannot be read");
  auto merges = std::make_shared<std::unordered_map<std::string, int>>();
  std::size_t start = 0;
  int line_no = 0, rank = 0;
  while (start < merges_text->size()) {
    std::size_t end = merges_text->find('\n', start);
    if (end == std::string::npos) end = merges_text->size();
    std::string_view line(merges_text->data() + start, end - start);
    // start jumps past the newline; on a last line without one, start becomes size + 1 and the
    // loop ends.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first line may be a "#version" header. line_no advances on every line, empty ones
    // included, so the number in an error message is the file's 1-based line.
    if (line_no++ == 0 && line.rfind("#version", 0) == 0) continue;
    if (line.empty()) continue;
    const auto space = line.find(' ');
    // Exactly one space is required; a line such as "a b c", or one without a space, aborts the
    // whole load instead of being skipped.
    if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos)
      return fail("merges.txt line " + std::to_string(line_no) + " is not a pair");
    auto left = printable_to_bytes(line.substr(0, space));
    auto right = printable_to_bytes(line.substr(space + 1));
    if (!left || !right) return fail("merges.txt holds a symbol outside the byte alphabet");
    // emplace keeps the first rank when a pair repeats, while rank still advances for the repeat.
    merges->emplace(pair_key(*left, *right), rank++);
  }
  // Every single byte needs its own token, so a piece that no merge touches can still be written
  // as one id per byte.
  for (int b = 0; b < 256; ++b)
    if (!ids->contains(std::string(1, static_cast<char>(b))))
      return fail("vocab.json lacks the token of byte " + std::to_string(b));
  // The tables sit behind shared_ptr, so copies of the tokenizer share them rather than
  // duplicating them.
  t.ids_ = std::move(ids);
  t.merges_ = std::move(merges);
  return t;
}

// Text is split by gpt2_pre_tokenize, each piece is merged by byte_pair_merge using ranks from
// merges_ (-1 for a pair with no merge), and the returned bounds cut the piece into tokens.
std::vector<int> BartTokenizer::encode(std::string_view text) const {
  std::vector<int> out;
  for (std::string_view piece : gpt2_pre_tokenize(text)) {
    const auto bounds = byte_pair_merge(piece, [this](std::string_view left, std::string_view right) {
      auto it = merges_->find(pair_key(left, right));
      return it == merges_->end() ? -1 : it->second;
    });
    // bounds holds each token's start plus the piece's end; {0, 2, 5} on a five-byte piece yields
    // the tokens [0, 2) and [2, 5).
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      auto it = ids_->find(std::string(piece.substr(bounds[i], bounds[i + 1] - bounds[i])));
      // A merged piece absent from the vocabulary becomes unk_.
      out.push_back(it == ids_->end() ? unk_ : it->second);
    }
  }
  return out;
}

std::vector<int> BartTokenizer::encode_single(std::string_view text) const {
  std::vector<int> out{bos_};
  const auto ids = encode(text);
  out.insert(out.end(), ids.begin(), ids.end());
  out.push_back(eos_);
  return out;
}

// Layout is <s> premise </s></s> hypothesis </s>, four special tokens, hence the + 4. Only the
// premise is cut: with max_length 20 and a 6-token hypothesis, the premise keeps 10 tokens, 1 + 10
// + 2 + 6 + 1 = 20. max_length 0 means no cut; when the hypothesis alone leaves no room the
// premise becomes empty and the row stays longer than max_length.
std::vector<int> BartTokenizer::encode_pair(std::string_view premise, std::string_view hypothesis,
                                            std::size_t max_length) const {
  std::vector<int> a = encode(premise);
  const std::vector<int> b = encode(hypothesis);
  if (max_length > 0 && a.size() + b.size() + 4 > max_length)
    a.resize(max_length > b.size() + 4 ? max_length - b.size() - 4 : 0);
  std::vector<int> out{bos_};
  out.insert(out.end(), a.begin(), a.end());
  out.push_back(eos_);
  out.push_back(eos_);
  out.insert(out.end(), b.begin(), b.end());
  out.push_back(eos_);
  return out;
}

// --- model ---

namespace {

// Weight is [out, in] and bias [out], the shapes load checks.
struct Linear {
  at::Tensor w, b;
};
struct Norm {
  at::Tensor w, b;
};
struct Attention {
  Linear q, k, v, out;
};
// Post-norm layer: self-attention, then the feed-forward pair, each followed by a residual add and
// its layer norm, in that order in forward.
struct EncoderLayer {
  Attention self;
  Norm self_ln, final_ln;
  Linear fc1, fc2;
};
// Like the encoder layer, with cross-attention to the encoder output between self-attention and
// the feed-forward pair.
struct DecoderLayer {
  Attention self, cross;
  Norm self_ln, cross_ln, final_ln;
  Linear fc1, fc2;
};

// Chosen from config.json's activation_function in load; random keeps Gelu.
enum class Activation { Gelu, GeluTanh, Relu };

// Normalises over the last dimension only, with epsilon 1e-5.
at::Tensor layer_norm(const at::Tensor& x, const Norm& n) { return at::layer_norm(x, {x.size(-1)}, n.w, n.b, 1e-5); }

// Activations and biases stay float32; with bfloat16 weights only the product runs in bfloat16.
at::Tensor linear(const at::Tensor& x, const Linear& l) {
  // Same dtype takes the plain call with bias. Otherwise the input is cast to the weight's type,
  // the product cast back, and the bias added in the input's precision.
  if (x.scalar_type() == l.w.scalar_type()) return at::linear(x, l.w, l.b);
  at::Tensor y = at::linear(x.to(l.w.scalar_type()), l.w).to(x.scalar_type());
  return l.b.defined() ? y.add_(l.b) : y;
}

// A torch.save checkpoint through our own unpickler, which builds only tensors.
std::optional<WeightMap> read_pickle(const fs::path& path, std::string& error) {
  try {
    WeightMap out;
    for (auto& [name, tensor] : read_torch_checkpoint(path)) out[name] = tensor.to(at::kFloat).contiguous();
    return out;
  } catch (const CheckpointError& e) {
    // A CheckpointError message is kept as is; any other exception is prefixed with the file name.
    error = e.what();  // it names the file already
    return std::nullopt;
  } catch (const std::exception& e) {
    error = path.filename().string() + " cannot be read as a PyTorch checkpoint: " + runtime_message(e);
    return std::nullopt;
  }
}

}  // namespace

// The tokenizer, configuration figures and every weight of one model, shared by forward and the
// loaders. The mutex is mutable so the const logits can lock it.
struct BartClassifier::Impl {
  BartDims dims;
  BartTokenizer tokenizer;
  std::vector<std::string> labels;
  int entailment = -1;
  // Defaults used by random; load replaces them with config values.
  int pad = 1, eos = 2, decoder_start = 2;
  float embed_scale = 1.0f;
  Activation activation = Activation::Gelu;
  ComputePrecision precision = ComputePrecision::Float32;
  int threads = 0;
  // Stays CPU unless load was asked for "cuda"; opts() builds masks on the same device.
  at::Device device = at::kCPU;

  at::Tensor shared, enc_pos, dec_pos;
  Norm enc_ln_emb, dec_ln_emb;
  std::vector<EncoderLayer> enc;
  std::vector<DecoderLayer> dec;
  Linear head_dense, head_out;
  mutable std::mutex mutex;

  // Tensors built in forward follow the weights' device, so masks and weights never sit on
  // different devices.
  at::TensorOptions opts() const { return at::TensorOptions().device(device); }

  at::Tensor activate(const at::Tensor& x) const {
    switch (activation) {
      case Activation::Relu:
        return at::relu(x);
      case Activation::GeluTanh:
        return at::gelu(x, "tanh");
      default:
        return at::gelu(x);
    }
  }

  // x [B, T, D] attends to kv [B, S, D]; mask broadcasts to [B, 1, T, S] (additive).
  at::Tensor attend(const at::Tensor& x, const at::Tensor& kv, const Attention& a, int heads,
                    const at::Tensor& mask) const {
    // dh needs d divisible by heads, which load checks; d 1024 with 16 heads gives dh 64 and
    // scaling 0.125.
    const int64_t b = x.size(0), t = x.size(1), s = kv.size(1), d = x.size(2), dh = d / heads;
    const double scaling = 1.0 / std::sqrt(static_cast<double>(dh));
    // Queries are scaled before the product; q, k and v become [B, heads, T or S, dh].
    const at::Tensor q = linear(x, a.q).mul_(scaling).view({b, t, heads, dh}).transpose(1, 2);
    const at::Tensor k = linear(kv, a.k).view({b, s, heads, dh}).transpose(1, 2);
    const at::Tensor v = linear(kv, a.v).view({b, s, heads, dh}).transpose(1, 2);
    at::Tensor w = at::matmul(q, k.transpose(-1, -2));
    // The mask is additive: 0 where allowed and float lowest where blocked, so softmax gives
    // blocked keys weight near zero.
    if (mask.defined()) w.add_(mask);
    w = at::softmax(w, -1);
    // Heads are merged back to [B, T, D]; reshape copies because the transposed tensor is not
    // contiguous.
    const at::Tensor o = at::matmul(w, v).transpose(1, 2).reshape({b, t, d});
    return linear(o, a.out);
  }

  at::Tensor ffn(const at::Tensor& x, const Linear& fc1, const Linear& fc2) const {
    return linear(activate(linear(x, fc1)), fc2);
  }

  // ids [B, L] (right-padded), lengths per row -> logits [B, num_labels].
  at::Tensor forward(const at::Tensor& ids, const at::Tensor& keep, const at::Tensor& last_eos) const {
    // keep marks real tokens and last_eos the column of each row's last end-of-sentence token.
    const int64_t b = ids.size(0), l = ids.size(1);
    const float lowest = std::numeric_limits<float>::lowest();
    // Padding of the encoder's input, for its own attention and the decoder's cross attention.
    const at::Tensor pad_mask =
        at::zeros({b, 1, 1, l}, opts().dtype(at::kFloat)).masked_fill_(keep.logical_not().view({b, 1, 1, l}), lowest);
    // Position entries are read from row 2 on, so token i uses entry i + 2; tables of
    // max_positions + 2 rows cover rows up to max_positions tokens, which logits enforces.
    at::Tensor x = at::embedding(shared, ids).mul_(embed_scale).add_(enc_pos.narrow(0, 2, l));
    x = layer_norm(x, enc_ln_emb);
    for (const auto& layer : enc) {
      x = layer_norm(x + attend(x, x, layer.self, dims.encoder_heads, pad_mask), layer.self_ln);
      x = layer_norm(x + ffn(x, layer.fc1, layer.fc2), layer.final_ln);
    }
    // The decoder reads the input shifted right, starting with decoder_start.
    at::Tensor dec_ids = at::empty_like(ids);
    dec_ids.narrow(1, 0, 1).fill_(decoder_start);
    if (l > 1) dec_ids.narrow(1, 1, l - 1).copy_(ids.narrow(1, 0, l - 1));
    // Everything above the diagonal is blocked, so decoder position t sees positions 0..t only.
    // The state read at last_eos therefore depends only on real tokens, even without a padding
    // mask here.
    const at::Tensor causal =
        at::full({l, l}, lowest, opts().dtype(at::kFloat)).triu_(1).view({1, 1, l, l});
    at::Tensor y = at::embedding(shared, dec_ids).mul_(embed_scale).add_(dec_pos.narrow(0, 2, l));
    y = layer_norm(y, dec_ln_emb);
    for (std::size_t i = 0; i < dec.size(); ++i) {
      const auto& layer = dec[i];
      y = layer_norm(y + attend(y, y, layer.self, dims.decoder_heads, causal), layer.self_ln);
      y = layer_norm(y + attend(y, x, layer.cross, dims.decoder_heads, pad_mask), layer.cross_ln);
      y = layer_norm(y + ffn(y, layer.fc1, layer.fc2), layer.final_ln);
    }
    // The sentence state: each row's last end-of-sentence token.
    const at::Tensor rep = y.gather(1, last_eos.view({b, 1, 1}).expand({b, 1, y.size(2)})).squeeze(1);
    // Classification head: dense layer, tanh, then the output projection, one logit per label.
    return linear(at::tanh(linear(rep, head_dense)), head_out);
  }

  // Only Linear weight matrices are cast; embeddings, norms and biases stay float32, and linear
  // casts the activations on each call.
  void cast_weights() {
    if (precision != ComputePrecision::BFloat16) return;
    auto cast = [](Linear& l) { l.w = l.w.to(at::kBFloat16); };
    auto cast_attn = [&](Attention& a) {
      cast(a.q), cast(a.k), cast(a.v), cast(a.out);
    };
    for (auto& layer : enc) cast_attn(layer.self), cast(layer.fc1), cast(layer.fc2);
    for (auto& layer : dec) cast_attn(layer.self), cast_attn(layer.cross), cast(layer.fc1), cast(layer.fc2);
    cast(head_dense), cast(head_out);
  }
};

BartClassifier::BartClassifier() : impl_(std::make_unique<Impl>()) {}
BartClassifier::~BartClassifier() = default;

const BartTokenizer& BartClassifier::tokenizer() const { return impl_->tokenizer; }
const BartDims& BartClassifier::dims() const { return impl_->dims; }
const std::vector<std::string>& BartClassifier::labels() const { return impl_->labels; }
int BartClassifier::entailment_index() const { return impl_->entailment; }
ComputePrecision BartClassifier::precision() const { return impl_->precision; }

namespace {

// The entailment label: the first whose name starts with "entail", as the reference pipeline looks for it.
int find_entailment(const std::vector<std::string>& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string lower = labels[i];
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("entail", 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Order matters: config, labels, tokenizer, weights by name and shape, then device placement and
// casting; the first failure returns null.
std::shared_ptr<BartClassifier> BartClassifier::load(const fs::path& folder, const BartClassifierOptions& options,
                                                     std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<BartClassifier> {
    QLOG_ERROR("Cannot load the text classifier from {}: {}", folder.string(), why);
    if (error) *error = why;
    return nullptr;
  };
  std::string read_error;
  const auto config = read_json_file(folder / "config.json", &read_error);
  if (!config || !config->is_object()) return fail("config.json cannot be read: " + read_error);
  // A key that is absent or not an integer gives the fallback, so a missing dimension becomes 0
  // and fails the check below.
  auto num = [&](const char* key, int fallback) {
    auto it = config->find(key);
    return it != config->end() && it->is_number_integer() ? it->get<int>() : fallback;
  };
  std::shared_ptr<BartClassifier> model(new BartClassifier());
  Impl& m = *model->impl_;
  BartDims& d = m.dims;
  d.d_model = num("d_model", 0);
  d.encoder_layers = num("encoder_layers", 0);
  d.decoder_layers = num("decoder_layers", 0);
  d.encoder_heads = num("encoder_attention_heads", 0);
  d.decoder_heads = num("decoder_attention_heads", 0);
  d.encoder_ffn = num("encoder_ffn_dim", 0);
  d.decoder_ffn = num("decoder_ffn_dim", 0);
  d.vocab_size = num("vocab_size", 0);
  d.max_positions = num("max_position_embeddings", 0);
  if (d.d_model <= 0 || d.encoder_layers <= 0 || d.decoder_layers <= 0 || d.encoder_heads <= 0 ||
      d.decoder_heads <= 0 || d.d_model % d.encoder_heads || d.d_model % d.decoder_heads || d.encoder_ffn <= 0 ||
      d.decoder_ffn <= 0 || d.vocab_size <= 0 || d.max_positions <= 0)
    return fail("config.json lacks the model's dimensions");
  // forward applies each norm after its residual add, so configs asking for pre-norm or a final
  // norm are refused rather than run in the wrong order.
  if (config->value("normalize_before", false) || config->value("add_final_layer_norm", false))
    return fail("pre-norm BART variants are not supported");
  m.pad = num("pad_token_id", 1);
  m.eos = num("eos_token_id", 2);
  // Falls back to the eos id read just above.
  m.decoder_start = num("decoder_start_token_id", m.eos);
  // With scale_embedding, d_model 1024 gives a factor of 32.
  m.embed_scale = config->value("scale_embedding", false) ? std::sqrt(static_cast<float>(d.d_model)) : 1.0f;
  const std::string act = config->value("activation_function", std::string("gelu"));
  if (act == "gelu") m.activation = Activation::Gelu;
  else if (act == "gelu_new" || act == "gelu_pytorch_tanh") m.activation = Activation::GeluTanh;
  else if (act == "relu") m.activation = Activation::Relu;
  else return fail("unsupported activation function \"" + act + "\"");

  // id2label: {"0": "contradiction", ...}.
  const auto id2label = config->find("id2label");
  if (id2label == config->end() || !id2label->is_object() || id2label->empty())
    return fail("config.json has no id2label");
  // One slot per entry; each key must be an integer in [0, size), so {"0", "1", "2"} fills three
  // slots.
  m.labels.assign(id2label->size(), {});
  for (const auto& [key, value] : id2label->items()) {
    int id = -1;
    try {
      // A key stoi cannot read leaves id at -1, which the range check rejects.
      id = std::stoi(key);
    } catch (...) {
    }
    if (id < 0 || id >= static_cast<int>(m.labels.size()) || !value.is_string())
      return fail("config.json's id2label is not a numbered list of names");
    m.labels[id] = value.get<std::string>();
  }
  d.num_labels = static_cast<int>(m.labels.size());
  m.entailment = find_entailment(m.labels);
  // zero_shot scores by the entailment logit, so a model without that label cannot be used.
  if (m.entailment < 0) return fail("the model's labels have no entailment label, so it cannot classify zero-shot");

  auto tokenizer = BartTokenizer::load(folder, &read_error);
  if (!tokenizer) return fail(read_error);
  // A token id at or past vocab_size would index past the embedding table.
  if (tokenizer->vocab_size() > static_cast<std::size_t>(d.vocab_size))
    return fail("vocab.json has more tokens than the model's vocab_size");
  m.tokenizer = std::move(*tokenizer);

  std::optional<WeightMap> weights;
  // model.safetensors wins when both files exist.
  if (fs::exists(folder / "model.safetensors")) weights = read_safetensors_weights(folder / "model.safetensors", read_error);
  else if (fs::exists(folder / "pytorch_model.bin")) weights = read_pickle(folder / "pytorch_model.bin", read_error);
  else return fail("the folder holds neither model.safetensors nor pytorch_model.bin");
  if (!weights) return fail(read_error);

  std::string missing;
  // Tries the "model."-prefixed name, then the bare one. A wrong shape stops the search without
  // trying the bare name. Lookups return an undefined tensor instead of failing, so all of them
  // run and only the first problem is kept in missing for the single check after the heads.
  auto get = [&](const std::string& name, std::vector<int64_t> shape) -> at::Tensor {
    for (const std::string& key : {"model." + name, name}) {
      auto it = weights->find(key);
      if (it == weights->end()) continue;
      if (it->second.sizes().vec() != shape) {
        if (missing.empty()) missing = key + " has the wrong shape";
        return {};
      }
      return it->second;
    }
    if (missing.empty()) missing = name + " is missing";
    return {};
  };
  // Head weights are looked up only under their own names, without a prefix.
  auto get_head = [&](const std::string& name, std::vector<int64_t> shape) -> at::Tensor {
    auto it = weights->find(name);
    if (it != weights->end() && it->second.sizes().vec() == shape) return it->second;
    if (missing.empty()) missing = name + (it == weights->end() ? " is missing" : " has the wrong shape");
    return {};
  };
  const int64_t D = d.d_model;
  auto lin = [&](const std::string& p, int64_t out, int64_t in) { return Linear{get(p + ".weight", {out, in}), get(p + ".bias", {out})}; };
  auto norm = [&](const std::string& p) { return Norm{get(p + ".weight", {D}), get(p + ".bias", {D})}; };
  auto attn = [&](const std::string& p) {
    return Attention{lin(p + ".q_proj", D, D), lin(p + ".k_proj", D, D), lin(p + ".v_proj", D, D), lin(p + ".out_proj", D, D)};
  };
  // The tied token table is stored once under one of these names.
  for (const char* name : {"shared.weight", "encoder.embed_tokens.weight", "decoder.embed_tokens.weight"}) {
    std::string none;
    std::swap(none, missing);
    m.shared = get(name, {d.vocab_size, D});
    std::swap(none, missing);
    if (m.shared.defined()) break;
  }
  if (!m.shared.defined()) return fail("the weights do not fit the configuration: no token embedding table of its size");
  // max_positions + 2 rows, matching the offset of 2 in forward.
  m.enc_pos = get("encoder.embed_positions.weight", {d.max_positions + 2, D});
  m.dec_pos = get("decoder.embed_positions.weight", {d.max_positions + 2, D});
  m.enc_ln_emb = norm("encoder.layernorm_embedding");
  m.dec_ln_emb = norm("decoder.layernorm_embedding");
  for (int i = 0; i < d.encoder_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i);
    m.enc.push_back({attn(p + ".self_attn"), norm(p + ".self_attn_layer_norm"), norm(p + ".final_layer_norm"),
                     lin(p + ".fc1", d.encoder_ffn, D), lin(p + ".fc2", D, d.encoder_ffn)});
  }
  for (int i = 0; i < d.decoder_layers; ++i) {
    const std::string p = "decoder.layers." + std::to_string(i);
    m.dec.push_back({attn(p + ".self_attn"), attn(p + ".encoder_attn"), norm(p + ".self_attn_layer_norm"),
                     norm(p + ".encoder_attn_layer_norm"), norm(p + ".final_layer_norm"),
                     lin(p + ".fc1", d.decoder_ffn, D), lin(p + ".fc2", D, d.decoder_ffn)});
  }
  m.head_dense = {get_head("classification_head.dense.weight", {D, D}), get_head("classification_head.dense.bias", {D})};
  m.head_out = {get_head("classification_head.out_proj.weight", {d.num_labels, D}),
                get_head("classification_head.out_proj.bias", {d.num_labels})};
  // One check after every lookup; resetting the map drops its references to tensors the model did
  // not take.
  if (!missing.empty()) return fail("the weights do not fit the configuration: " + missing);
  weights.reset();

  m.precision = resolve_precision(options.precision, options.device);
  // Zero or negative asks for hardware_concurrency, at least 1 when it reports 0.
  m.threads = options.threads > 0 ? options.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  try {
    // Only "cuda" moves weights; any other device string leaves them on the CPU.
    if (options.device == "cuda") {
      m.device = at::Device(at::kCUDA);
      auto move = [&](at::Tensor& t) { t = t.to(m.device); };
      move(m.shared), move(m.enc_pos), move(m.dec_pos);
      for (Norm* n : {&m.enc_ln_emb, &m.dec_ln_emb}) move(n->w), move(n->b);
      auto move_lin = [&](Linear& l) { move(l.w), move(l.b); };
      auto move_attn = [&](Attention& a) { move_lin(a.q), move_lin(a.k), move_lin(a.v), move_lin(a.out); };
      for (auto& l : m.enc) {
        move_attn(l.self), move_lin(l.fc1), move_lin(l.fc2);
        for (Norm* n : {&l.self_ln, &l.final_ln}) move(n->w), move(n->b);
      }
      for (auto& l : m.dec) {
        move_attn(l.self), move_attn(l.cross), move_lin(l.fc1), move_lin(l.fc2);
        for (Norm* n : {&l.self_ln, &l.cross_ln, &l.final_ln}) move(n->w), move(n->b);
      }
      move_lin(m.head_dense), move_lin(m.head_out);
    }
    // Casting after the move makes the bfloat16 copies on the target device; cast_weights does
    // nothing unless precision resolved to BFloat16.
    m.cast_weights();
  } catch (const std::exception& e) {
    return fail("the weights cannot be placed on " + options.device + ": " + runtime_message(e));
  }
  QLOG_INFO("Loaded the text classifier from {} ({} + {} layers, width {}, {})", folder.string(), d.encoder_layers,
             d.decoder_layers, d.d_model, compute_precision_name(m.precision));
  return model;
}

// Builds a model of the given dimensions without checking them: three fixed labels with entailment
// at 2, weights drawn from a normal distribution times 0.02, norms set to ones and zeros, always
// on the CPU. The seed goes to the global generator before the draws.
std::shared_ptr<BartClassifier> BartClassifier::random(const BartDims& d, const fs::path& tokenizer_folder,
                                                       uint64_t seed, const BartClassifierOptions& options,
                                                       std::string* error) {
  auto tokenizer = BartTokenizer::load(tokenizer_folder, error);
  if (!tokenizer) return nullptr;
  std::shared_ptr<BartClassifier> model(new BartClassifier());
  Impl& m = *model->impl_;
  m.dims = d;
  m.tokenizer = std::move(*tokenizer);
  m.labels = {"contradiction", "neutral", "entailment"};
  m.dims.num_labels = 3;
  m.entailment = 2;
  at::manual_seed(static_cast<int64_t>(seed));
  const int64_t D = d.d_model;
  auto w = [](std::vector<int64_t> shape) { return at::randn(shape) * 0.02; };
  auto lin = [&](int64_t out, int64_t in) { return Linear{w({out, in}), w({out})}; };
  auto norm = [&] { return Norm{at::ones({D}), at::zeros({D})}; };
  auto attn = [&] { return Attention{lin(D, D), lin(D, D), lin(D, D), lin(D, D)}; };
  m.shared = w({d.vocab_size, D});
  m.enc_pos = w({d.max_positions + 2, D});
  m.dec_pos = w({d.max_positions + 2, D});
  m.enc_ln_emb = norm();
  m.dec_ln_emb = norm();
  for (int i = 0; i < d.encoder_layers; ++i)
    m.enc.push_back({attn(), norm(), norm(), lin(d.encoder_ffn, D), lin(D, d.encoder_ffn)});
  for (int i = 0; i < d.decoder_layers; ++i)
    m.dec.push_back({attn(), attn(), norm(), norm(), norm(), lin(d.decoder_ffn, D), lin(D, d.decoder_ffn)});
  m.head_dense = lin(D, D);
  m.head_out = lin(3, D);
  m.precision = resolve_precision(options.precision, "cpu");
  m.threads = options.threads > 0 ? options.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  m.cast_weights();
  return model;
}

// Validation runs before the lock; inference runs under it, so one model does one forward pass at
// a time.
std::optional<std::vector<std::vector<float>>> BartClassifier::logits(const std::vector<std::vector<int>>& rows,
                                                                      std::string* error) const {
  const Impl& m = *impl_;
  auto fail = [&](const std::string& why) -> std::optional<std::vector<std::vector<float>>> {
    QLOG_ERROR("The text classifier failed: {}", why);
    if (error) *error = why;
    return std::nullopt;
  };
  // An empty batch returns an empty result without running the model.
  if (rows.empty()) return std::vector<std::vector<float>>{};
  std::size_t longest = 0;
  for (const auto& row : rows) longest = std::max(longest, row.size());
  if (longest == 0) return fail("an empty token row");
  if (longest > static_cast<std::size_t>(m.dims.max_positions))
    return fail("a row of " + std::to_string(longest) + " tokens is longer than the model's " +
                std::to_string(m.dims.max_positions) + " positions");
  const int64_t b = static_cast<int64_t>(rows.size()), l = static_cast<int64_t>(longest);
  // Rows are right-padded with the pad id: lengths 5 and 3 give l = 5, and the second row's
  // columns 3 and 4 hold pad with keep 0.
  std::vector<int64_t> ids(b * l, m.pad);
  std::vector<uint8_t> keep(b * l, 0);
  std::vector<int64_t> last_eos(b, -1);
  for (int64_t r = 0; r < b; ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const int id = rows[r][c];
      if (id < 0 || id >= m.dims.vocab_size) return fail("token id " + std::to_string(id) + " is outside the vocabulary");
      ids[r * l + c] = id;
      keep[r * l + c] = 1;
      // Later eos ids overwrite earlier ones, so a pair row's state comes from its final </s>.
      if (id == m.eos) last_eos[r] = static_cast<int64_t>(c);
    }
    // forward reads each row's state at its last eos, so a row without one is refused.
    if (last_eos[r] < 0) return fail("a row without an end-of-sentence token");
  }
  std::lock_guard lock(m.mutex);
  try {
    c10::InferenceMode guard;
    // The thread count set at load is handed to ThreadScope for this call.
    ThreadScope threads(m.threads);
    // from_blob wraps the local vectors without copying; they live until the function returns,
    // past the forward pass.
    const at::Tensor t_ids = at::from_blob(ids.data(), {b, l}, at::kLong).to(m.device);
    const at::Tensor t_keep = at::from_blob(keep.data(), {b, l}, at::kByte).to(m.device).to(at::kBool);
    const at::Tensor t_eos = at::from_blob(last_eos.data(), {b}, at::kLong).to(m.device);
    // Brought back as contiguous CPU float32 so each row's num_labels values can be copied
    // straight from the raw pointer.
    const at::Tensor out = m.forward(t_ids, t_keep, t_eos).to(at::kCPU, at::kFloat).contiguous();
    std::vector<std::vector<float>> result(b);
    const float* p = out.data_ptr<float>();
    for (int64_t r = 0; r < b; ++r) result[r].assign(p + r * out.size(1), p + (r + 1) * out.size(1));
    return result;
  } catch (const std::exception& e) {
    return fail(runtime_message(e));
  }
}

std::optional<ZeroShotScores> BartClassifier::zero_shot(std::string_view text,
                                                        const std::vector<std::string>& candidate_labels,
                                                        bool multi_label, std::string_view hypothesis_template,
                                                        std::string* error) const {
  const Impl& m = *impl_;
  if (candidate_labels.empty()) {
    if (error) *error = "no candidate labels";
    QLOG_ERROR("The text classifier was given no candidate labels.");
    return std::nullopt;
  }
  std::vector<std::vector<int>> rows;
  rows.reserve(candidate_labels.size());
  // Only the first "{}" is replaced; a template without one gives every label the same hypothesis.
  const auto slot = hypothesis_template.find("{}");
  for (const auto& label : candidate_labels) {
    std::string hypothesis(hypothesis_template);
    if (slot != std::string_view::npos) hypothesis.replace(slot, 2, label);
    rows.push_back(m.tokenizer.encode_pair(text, hypothesis, static_cast<std::size_t>(m.dims.max_positions)));
  }
  auto logits = this->logits(rows, error);
  if (!logits) return std::nullopt;
  const int entail = m.entailment;
  // Contradiction is label 0 unless entailment is 0, then the last label; with contradiction,
  // neutral, entailment that gives entail 2 and contradiction 0.
  const int contradiction = entail == 0 ? m.dims.num_labels - 1 : 0;
  const std::size_t n = candidate_labels.size();
  std::vector<double> scores(n);
  // Each label is scored on its own as the sigmoid of entailment minus contradiction: e = 2, c = 0
  // gives about 0.881. Such scores need not sum to 1.
  if (multi_label || n == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      const double e = (*logits)[i][entail], c = (*logits)[i][contradiction];
      scores[i] = 1.0 / (1.0 + std::exp(c - e));
    }
  } else {
    // Otherwise a softmax of the entailment logits across labels, shifted by the largest for
    // stability: logits 1 and 0 give about 0.731 and 0.269.
    double top = -INFINITY, sum = 0;
    for (std::size_t i = 0; i < n; ++i) top = std::max(top, static_cast<double>((*logits)[i][entail]));
    for (std::size_t i = 0; i < n; ++i) sum += scores[i] = std::exp((*logits)[i][entail] - top);
    for (auto& s : scores) s /= sum;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Highest score first; stable_sort keeps the caller's order among equal scores.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  ZeroShotScores out;
  for (std::size_t i : order) {
    out.labels.push_back(candidate_labels[i]);
    out.scores.push_back(scores[i]);
  }
  return out;
}

// The three files load reads by name and the two weight files it picks between.
const ModelFileSet& bart_classifier_files() {
  static const ModelFileSet files{
      {{"config.json"}, {"vocab.json"}, {"merges.txt"}},
      {"model.safetensors", "pytorch_model.bin"},
  };
  return files;
}

// Forwards to resolve_hub_model with this file set and "config.json"; error and cancelled are
// passed through.
std::optional<fs::path> resolve_classifier_model(const std::string& name_or_path, const HubOptions& options,
                                                 std::string* error, bool* cancelled) {
  return resolve_hub_model(name_or_path, "facebook", bart_classifier_files(), "config.json", "classifier", options,
                           error, cancelled);
}

}  // namespace vantrel::models
