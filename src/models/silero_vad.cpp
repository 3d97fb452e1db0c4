/*
 * Detects speech in audio by running a voice-activity model, read from an ONNX file, on the tensor
 * library, and fetches that file when it is missing. load checks the file's pinned size and
 * SHA-256 hash. from_onnx then pulls the 16 kHz branch's weights and convolution settings into
 * Impl and test-runs one silent window. speech_probabilities feeds samples to Impl::run in batches
 * of overlapping windows, carrying the recurrent state from batch to batch, and speech_stretches
 * turns the per-window probabilities into padded sample ranges. ensure_silero_vad_file returns a
 * verified cached copy, or downloads one with libcurl into a ".part" file, checks its hash and
 * renames it into place.
 */
#include "models/silero_vad.h"

#include <ATen/ATen.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/hashing.h"
#include "core/logger.h"
#include "core/url_redact.h"
#include "models/onnx_reader.h"

namespace vantrel::models {

namespace fs = std::filesystem;

// Hysteresis over per-window probabilities. Window i starts at sample window*i. Speech starts at a
// probability of at least threshold. It ends once probabilities stay below neg_threshold for
// min_silence_samples. Sample positions come from options.window_size_samples, so that value must
// match the window the probabilities were computed with.
std::vector<SpeechStretch> speech_stretches(const std::vector<float>& probabilities, int64_t n_samples,
                                            const VadOptions& options) {
  const double sr = options.sampling_rate;
  const int64_t window = options.window_size_samples;
  const double min_speech_samples = sr * options.min_speech_duration_ms / 1000.0;
  const double speech_pad_samples = sr * options.speech_pad_ms / 1000.0;
  // A window and both paddings are taken off, so a stretch that is padded later still fits
  // max_speech_duration_s. With sr 16000, 10 s, window 512 and pad 480, this gives 160000 - 512 -
  // 960 = 158528 samples.
  const double max_speech_samples = sr * options.max_speech_duration_s - window - 2 * speech_pad_samples;
  const double min_silence_samples = sr * options.min_silence_duration_ms / 1000.0;
  const double min_silence_samples_at_max_speech = sr * 98 / 1000.0;
  const double threshold = options.threshold;
  // The default lies 0.15 below threshold and never below 0.01. Threshold 0.5 gives 0.35;
  // threshold 0.1 gives 0.01.
  const double neg_threshold = options.neg_threshold.value_or(std::max(threshold - 0.15, 0.01));

  std::vector<SpeechStretch> speeches;
  bool triggered = false;
  std::optional<SpeechStretch> current;
  // temp_end is where the current silence began, prev_end is the start of the last silence longer
  // than 98 ms, and next_start is where speech resumed after it. A value of 0 means unset.
  int64_t temp_end = 0, prev_end = 0, next_start = 0;
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const double p = probabilities[i];
    const int64_t here = window * static_cast<int64_t>(i);
    // Speech after a pending silence cancels that silence. If a cut point was recorded and no
    // resume point follows it, this window becomes the resume point.
    if (p >= threshold && temp_end) {
      temp_end = 0;
      if (next_start < prev_end) next_start = here;
    }
    // The opening window only starts the stretch; none of the later checks run for it.
    if (p >= threshold && !triggered) {
      triggered = true;
      current = SpeechStretch{here, 0};
      continue;
    }
    // An over-long stretch is cut at the last long-enough silence when there is one. If speech had
    // already resumed after it, a new stretch starts at next_start; otherwise nothing is open
    // until the next window above threshold. Without a recorded silence the cut falls on this
    // window. Cut pieces skip the min_speech_samples test.
    if (triggered && current && static_cast<double>(here - current->start) > max_speech_samples) {
      if (prev_end) {
        current->end = prev_end;
        speeches.push_back(*current);
        current.reset();
        if (next_start < prev_end) {
          triggered = false;
        } else {
          current = SpeechStretch{next_start, 0};
        }
        prev_end = next_start = temp_end = 0;
      } else {
        current->end = here;
        speeches.push_back(*current);
        current.reset();
        prev_end = next_start = temp_end = 0;
        triggered = false;
        continue;
      }
    }
    // Probabilities between neg_threshold and threshold neither start nor end a stretch; only
    // those below neg_threshold count as silence.
    if (p < neg_threshold && triggered) {
      if (!temp_end) temp_end = here;
      // A silence over 98 ms is kept as a possible cut point for over-long speech, even when it is
      // too short to end the stretch.
      if (static_cast<double>(here - temp_end) > min_silence_samples_at_max_speech) prev_end = temp_end;
      if (static_cast<double>(here - temp_end) < min_silence_samples) continue;
      if (current) {
        current->end = temp_end;
        // A stretch of min_speech_samples or less is dropped, but the state is still reset as if
        // it had ended.
        if (static_cast<double>(current->end - current->start) > min_speech_samples) speeches.push_back(*current);
      }
      current.reset();
      prev_end = next_start = temp_end = 0;
      triggered = false;
    }
  }
  // Speech still open after the last window runs to the final sample, and is kept only if it is
  // longer than min_speech_samples.
  if (current && static_cast<double>(n_samples - current->start) > min_speech_samples) {
    current->end = n_samples;
    speeches.push_back(*current);
  }

  // Padding pass. The first start moves back by the pad, stopping at 0. The last end moves
  // forward, stopping at n_samples. Neighbours share any gap narrower than two pads.
  for (std::size_t i = 0; i < speeches.size(); ++i) {
    auto& speech = speeches[i];
    if (i == 0) speech.start = static_cast<int64_t>(std::max(0.0, speech.start - speech_pad_samples));
    if (i + 1 < speeches.size()) {
      auto& next = speeches[i + 1];
      const int64_t silence = next.start - speech.end;
      // With pad 480, an end at 10000 and a next start at 10600, the silence of 600 is below 960,
      // so both meet at 10300. An odd gap leaves one unpadded sample between them.
      if (static_cast<double>(silence) < 2 * speech_pad_samples) {
        speech.end += silence / 2;
        next.start = std::max<int64_t>(0, next.start - silence / 2);
      } else {
        speech.end = static_cast<int64_t>(std::min<double>(static_cast<double>(n_samples), speech.end + speech_pad_samples));
        next.start = static_cast<int64_t>(std::max(0.0, next.start - speech_pad_samples));
      }
    } else {
      speech.end = static_cast<int64_t>(std::min<double>(static_cast<double>(n_samples), speech.end + speech_pad_samples));
    }
  }
  return speeches;
}

namespace {

// Samples per probability, and the step between window starts in speech_probabilities.
constexpr int64_t kWindow = 512;
// Each window is seen with the 64 samples before it (zeros before the start):
// the recurrent state was trained on overlapping windows at 16 kHz.
constexpr int64_t kContext = 64;
// Windows go through the convolutions together; only the recurrent cell
// steps window by window. About 8 s of audio between cancel checks.
constexpr int64_t kBatchWindows = 256;

// One plain 1-D convolution as read from the graph: its weight and bias with a single stride and a
// symmetric padding.
struct Conv {
  at::Tensor weight;
  at::Tensor bias;
  int64_t stride = 1;
  int64_t padding = 0;
};

// Raised for every way the graph fails to match the expected model. from_onnx turns it into its
// error text, and run raises it when the encoder's output length is wrong.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The graph's initializers are searched after the Constant node, so an initializer of the same
// name wins. The result is empty unless the tensor holds exactly one integer.
std::optional<int64_t> constant_int(const OnnxGraph& graph, const std::string& value) {
  const OnnxTensor* t = nullptr;
  if (const OnnxNode* n = graph.producer(value); n && n->op_type == "Constant") {
    if (const OnnxAttribute* a = n->attribute("value"); a && a->t) t = a->t.get();
  }
  for (const auto& init : graph.initializers)
    if (init.name == value) t = &init;
  if (!t || t->ints.size() != 1) return std::nullopt;
  return t->ints[0];
}

// The body the model runs when its `sr` input is 16000.
const OnnxGraph& branch_16k(const OnnxGraph& graph) {
  // Looks for an If node whose condition is Equal(graph input, constant 16000), with the operands
  // in either order, and returns its then branch. The first such node wins.
  auto is_input = [&](const std::string& v) {
    return std::find(graph.inputs.begin(), graph.inputs.end(), v) != graph.inputs.end();
  };
  for (const auto& node : graph.nodes) {
    if (node.op_type != "If" || node.inputs.empty()) continue;
    const OnnxNode* eq = graph.producer(node.inputs[0]);
    if (!eq || eq->op_type != "Equal" || eq->inputs.size() != 2) continue;
    for (int k = 0; k < 2; ++k) {
      if (!is_input(eq->inputs[k]) || constant_int(graph, eq->inputs[1 - k]) != 16000) continue;
      const OnnxAttribute* then = node.attribute("then_branch");
      if (then && then->g) return *then->g;
    }
  }
  throw LoadError("it has no branch for 16 kHz audio");
}

// The named weights of one graph: initializers and the values of its
// Constant nodes, found by tensor name or by the value that carries them.
class Weights {
 public:
  // Initializers are listed under their own name for both keys. Constant nodes are listed under
  // their tensor's name and the value they output. Entries point into the graph, which must
  // outlive this object.
  explicit Weights(const OnnxGraph& graph) : graph_(graph) {
    for (const auto& init : graph.initializers) entries_.push_back({init.name, init.name, &init});
    for (const auto& node : graph.nodes) {
      if (node.op_type != "Constant" || node.outputs.size() != 1) continue;
      if (const OnnxAttribute* a = node.attribute("value"); a && a->t)
        entries_.push_back({a->t->name, node.outputs[0], a->t.get()});
    }
  }

  // The float tensor `name` with `shape` (-1: any size).
  at::Tensor take(const std::string& name, const std::vector<int64_t>& shape, std::string* value = nullptr) const {
    // A -1 in shape accepts any positive size: {-1, 1, -1} fits dims [6, 1, 4] but not [6, 2, 4].
    // from_blob only views the graph's buffer, so the clone gives the tensor its own storage.
    const Entry* e = find(name);
    if (!e) throw LoadError("it lacks the weight " + name);
    const OnnxTensor& t = *e->tensor;
    if (t.data_type != static_cast<int32_t>(OnnxType::Float)) throw LoadError("the weight " + name + " is not float");
    bool fits = t.dims.size() == shape.size();
    for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = shape[i] < 0 ? t.dims[i] > 0 : t.dims[i] == shape[i];
    if (!fits) throw LoadError("the weight " + name + " has the shape " + describe(t.dims) + ", not " + describe(shape));
    if (value) *value = e->value;
    return at::from_blob(const_cast<float*>(t.floats.data()), t.dims, at::kFloat).clone();
  }

  bool has(const std::string& name) const { return find(name) != nullptr; }

  // Stride and padding of the convolution that applies the weight carried by `value`.
  Conv conv(const std::string& name, const std::string& value, at::Tensor weight, at::Tensor bias) const {
    // Only the first Conv node whose weight input is `value` is used. Attributes may hold one
    // integer, or for pads two equal ones (start and end). Dilation and group must be 1, and a
    // kernel_shape must match the weight.
    for (const auto& node : graph_.nodes) {
      if (node.op_type != "Conv" || node.inputs.size() < 2 || node.inputs[1] != value) continue;
      auto single = [&](const char* attr, int64_t fallback, bool pair) {
        const OnnxAttribute* a = node.attribute(attr);
        if (!a) return fallback;
        if (a->ints.empty() || a->ints.size() > 2 || (!pair && a->ints.size() != 1) ||
            (a->ints.size() == 2 && a->ints[0] != a->ints[1]) || a->ints[0] < 0)
          throw LoadError(std::string("the convolution of ") + name + " has an unsupported " + attr);
        return a->ints[0];
      };
      Conv c{std::move(weight), std::move(bias), single("strides", 1, false), single("pads", 0, true)};
      if (single("dilations", 1, false) != 1 || (node.attribute("group") && node.attribute("group")->i != 1) ||
          single("kernel_shape", c.weight.size(2), false) != c.weight.size(2) || c.stride < 1)
        throw LoadError("the convolution of " + name + " is not a plain one");
      return c;
    }
    throw LoadError("no convolution uses the weight " + name);
  }

 private:
  struct Entry {
    std::string tensor_name;
    std::string value;
    const OnnxTensor* tensor;
  };

  // Exact tensor names are searched first, then value names ending in `name` right after a '_' or
  // '/'. For example "model_decoder.rnn.bias_ih" matches "decoder.rnn.bias_ih". Entries are
  // searched in order, so initializers come before constants.
  const Entry* find(const std::string& name) const {
    for (const auto& e : entries_)
      if (e.tensor_name == name) return &e;
    // Exporters that drop tensor names keep the module path at the end of the value's name.
    for (const auto& e : entries_) {
      if (e.value.size() > name.size() && e.value.compare(e.value.size() - name.size(), name.size(), name) == 0) {
        const char before = e.value[e.value.size() - name.size() - 1];
        if (before == '_' || before == '/') return &e;
      }
    }
    return nullptr;
  }

  // Writes a shape such as [6, *, 4], where * stands for any size.
  static std::string describe(const std::vector<int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + (shape[i] < 0 ? "*" : std::to_string(shape[i]));
    return out + "]";
  }

  const OnnxGraph& graph_;
  std::vector<Entry> entries_;
};

}  // namespace

// The model's pieces as taken from the 16 kHz branch. hop is the transform convolution's stride,
// bins is half the basis rows, and the encoder's convolutions run in order before the recurrent
// cell.
struct SileroVad::Impl {
  // Short-time Fourier transform as a strided convolution with [cos; sin] filters.
  at::Tensor basis;
  int64_t hop = 0;
  int64_t bins = 0;
  // Reflected samples added after each window before the transform.
  int64_t reflect = 0;
  std::vector<Conv> encoder;
  at::Tensor w_ih, w_hh, b_ih, b_hh;
  at::Tensor out_weight, out_bias;
  int64_t hidden = 0;

  // Probabilities of `windows` [B, kContext + kWindow], in order; the
  // recurrent state (h, c) goes on from and into `state`.
  at::Tensor run(const at::Tensor& windows, std::vector<at::Tensor>& state) const {
    // Each row of windows is padded on the right by reflection, then cut into frames every hop
    // samples. re and im are the first and second halves of the channels, and their magnitude
    // feeds the encoder.
    at::Tensor x = at::reflection_pad1d(windows.unsqueeze(1), {0, reflect});
    const at::Tensor spectrum = at::conv1d(x, basis, {}, hop);
    const at::Tensor re = spectrum.narrow(1, 0, bins);
    const at::Tensor im = spectrum.narrow(1, bins, bins);
    x = at::sqrt(re * re + im * im);
    for (const Conv& c : encoder) x = at::relu(at::conv1d(x, c.weight, c.bias, c.stride, c.padding));
    // Every window must end up as one feature vector, or the windows could not form one step each
    // of the recurrent sequence.
    if (x.size(2) != 1) throw LoadError("its encoder leaves " + std::to_string(x.size(2)) + " steps per window, not 1");
    // The windows are the sequence, one after another, with a batch of one.
    auto [out, h, c] = at::lstm(x.squeeze(2).unsqueeze(1), state, {w_ih, w_hh, b_ih, b_hh}, true, 1, 0.0, false,
                                false, false);
    state = {h, c};
    // The step outputs [B, hidden] go through relu and a one-output layer to give [B, 1]. The
    // sigmoid and squeeze then give one probability per window.
    return at::sigmoid(at::linear(at::relu(out.squeeze(1)), out_weight, out_bias)).squeeze(1);
  }

  // Hidden and cell state, each [layers 1, batch 1, hidden], all zeros as at the start of audio.
  std::vector<at::Tensor> initial_state() const {
    return {at::zeros({1, 1, hidden}, at::kFloat), at::zeros({1, 1, hidden}, at::kFloat)};
  }
};

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroVad::~SileroVad() = default;

// Every weight comes from the 16 kHz branch. Sizes found in one step check the next: the basis
// fixes bins, bins is the first encoder layer's input, and the last encoder width is the recurrent
// input.
std::shared_ptr<SileroVad> SileroVad::from_onnx(std::string_view bytes, std::string* error) {
  std::string why;
  const auto model = read_onnx_model(bytes, &why);
  if (!model) {
    if (error) *error = why;
    return nullptr;
  }
  try {
    c10::InferenceMode guard;
    const Weights w(branch_16k(model->graph));
    auto impl = std::make_unique<Impl>();
    std::string value;
    impl->basis = w.take("stft.forward_basis_buffer", {-1, 1, -1}, &value);
    const Conv stft = w.conv("stft.forward_basis_buffer", value, impl->basis, {});
    impl->hop = stft.stride;
    impl->bins = impl->basis.size(0) / 2;
    const int64_t filter = impl->basis.size(2);
    // The basis needs an even row count to split into cos and sin halves. A filter longer than hop
    // gives a positive reflection, and one no longer than kWindow fits inside a window.
    if (impl->basis.size(0) % 2 || stft.padding != 0 || filter <= impl->hop || filter > kWindow)
      throw LoadError("its transform filters do not fit a window");
    // For example, a filter of 8 with a hop of 4 reflects 2 samples.
    impl->reflect = (filter - impl->hop) / 2;
    int64_t channels = impl->bins;
    // Encoder layers are counted upward from encoder.0 until a name is missing. Each layer's input
    // width must equal the previous layer's output.
    for (int i = 0; w.has("encoder." + std::to_string(i) + ".reparam_conv.weight"); ++i) {
      const std::string prefix = "encoder." + std::to_string(i) + ".reparam_conv.";
      at::Tensor weight = w.take(prefix + "weight", {-1, channels, -1}, &value);
      at::Tensor bias = w.take(prefix + "bias", {weight.size(0)});
      impl->encoder.push_back(w.conv(prefix + "weight", value, weight, bias));
      channels = weight.size(0);
    }
    if (impl->encoder.empty()) throw LoadError("it lacks the weight encoder.0.reparam_conv.weight");
    // Read once at any size to learn hidden from its columns, then again with the four-gate row
    // count checked as 4 * hidden.
    impl->w_hh = w.take("decoder.rnn.weight_hh", {-1, -1});
    impl->hidden = impl->w_hh.size(1);
    const int64_t gates = 4 * impl->hidden;
    impl->w_hh = w.take("decoder.rnn.weight_hh", {gates, impl->hidden});
    impl->w_ih = w.take("decoder.rnn.weight_ih", {gates, channels});
    impl->b_ih = w.take("decoder.rnn.bias_ih", {gates});
    impl->b_hh = w.take("decoder.rnn.bias_hh", {gates});
    // The output layer is stored as a width-1 convolution [1, hidden, 1] and is used as a linear
    // layer [1, hidden].
    impl->out_weight = w.take("decoder.decoder.2.weight", {1, impl->hidden, 1}).view({1, impl->hidden});
    impl->out_bias = w.take("decoder.decoder.2.bias", {1});
    // One silent window shows that the pieces fit together.
    auto state = impl->initial_state();
    // Any shape mismatch left between the pieces fails here, at load time, instead of on the first
    // audio.
    const at::Tensor p = impl->run(at::zeros({1, kContext + kWindow}, at::kFloat), state);
    if (p.numel() != 1 || !std::isfinite(p.item<float>())) throw LoadError("it gives no probability for a window");
    return std::shared_ptr<SileroVad>(new SileroVad(std::move(impl)));
  } catch (const LoadError& e) {
    if (error) *error = std::string("not the Silero voice-activity model: ") + e.what();
  } catch (const std::exception& e) {
    if (error) *error = std::string("not the Silero voice-activity model: ") + e.what();
  }
  return nullptr;
}

// Cheap checks come before reading. The size is checked before the file is read into memory, and
// the hash before it is parsed. A wrong size whose first bytes are "PK", the zip signature, gets
// its own message.
std::shared_ptr<SileroVad> SileroVad::load(const fs::path& file, std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<SileroVad> {
    if (error) *error = why;
    return nullptr;
  };
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail("The speech detection model is missing: " + file.string());
  const auto size = fs::file_size(file, ec);
  if (ec) return fail("Unable to read the speech detection model " + file.string() + ": " + ec.message());
  // The pinned file's size: anything else is refused before it is read.
  if (size != kSileroVadSize) {
    std::ifstream in(file, std::ios::binary);
    char magic[2] = {};
    in.read(magic, 2);
    if (in && magic[0] == 'P' && magic[1] == 'K')
      return fail("The speech detection model " + file.string() +
                  " is a TorchScript archive; speech detection reads the model's ONNX file (" +
                  std::string(kSileroVadFileName) + ").");
    return fail("The speech detection model " + file.string() + " does not match its published checksum.");
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  {
    std::ifstream in(file, std::ios::binary);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
      return fail("Unable to read the speech detection model " + file.string());
  }
  if (sha256_hex(bytes) != kSileroVadSha256)
    return fail("The speech detection model " + file.string() + " does not match its published checksum.");
  std::string why;
  auto vad = from_onnx(bytes, &why);
  if (!vad) return fail("Unable to load the speech detection model " + file.string() + ": " + why);
  return vad;
}

std::optional<std::vector<float>> SileroVad::speech_probabilities(std::span<const float> samples,
                                                                  const std::function<bool()>& cancelled) const {
  const int64_t n = static_cast<int64_t>(samples.size());
  // Rounded up, so a partial last window is zero-filled. For example, 1000 samples give 2 windows,
  // and no samples give an empty result.
  const int64_t windows = (n + kWindow - 1) / kWindow;
  std::vector<float> probabilities;
  probabilities.reserve(static_cast<std::size_t>(windows));
  c10::InferenceMode guard;
  auto state = impl_->initial_state();
  constexpr int64_t kSpan = kContext + kWindow;
  // The recurrent state is carried from one batch to the next, so batching gives the same
  // probabilities as one long sequence. Cancellation is checked before each batch and returns
  // nothing.
  for (int64_t first = 0; first < windows; first += kBatchWindows) {
    if (cancelled && cancelled()) return std::nullopt;
    const int64_t count = std::min(kBatchWindows, windows - first);
    at::Tensor batch = at::zeros({count, kSpan}, at::kFloat);
    float* data = batch.data_ptr<float>();
    for (int64_t b = 0; b < count; ++b) {
      // Each row holds kContext samples before the window and the window itself, with zeros
      // outside the audio. For window 0, start is -64, and samples 0..511 land at offset 64.
      const int64_t start = (first + b) * kWindow - kContext;
      const int64_t from = std::max<int64_t>(start, 0);
      const int64_t to = std::min(start + kSpan, n);
      std::copy(samples.begin() + from, samples.begin() + to, data + b * kSpan + (from - start));
    }
    const at::Tensor p = impl_->run(batch, state).contiguous();
    probabilities.insert(probabilities.end(), p.data_ptr<float>(), p.data_ptr<float>() + count);
  }
  return probabilities;
}

// Returns nothing only when cancelled; otherwise the stretches are measured against the full
// sample count.
std::optional<std::vector<SpeechStretch>> SileroVad::get_speech_timestamps(std::span<const float> samples,
                                                                           const VadOptions& options,
                                                                           const std::function<bool()>& cancelled) const {
  auto probabilities = speech_probabilities(samples, cancelled);
  if (!probabilities) return std::nullopt;
  return speech_stretches(*probabilities, static_cast<int64_t>(samples.size()), options);
}

namespace {

// State shared by the write and progress callbacks for one transfer.
struct Download {
  std::ofstream* out = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  uint64_t written = 0;
  bool too_large = false;
};

// The limit is checked before writing, so the partial file never grows past the pinned size.
// Returning less than `bytes` makes libcurl stop with a write error, and too_large lets the caller
// report why.
size_t write_chunk(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t bytes = size * count;
  // The file's size is pinned: anything longer is not the model.
  if (d->written + bytes > kSileroVadSize) {
    d->too_large = true;
    return 0;
  }
  d->out->write(data, static_cast<std::streamsize>(bytes));
  d->written += bytes;
  return d->out->good() ? bytes : 0;
}

// A nonzero return stops the transfer with CURLE_ABORTED_BY_CALLBACK. An empty cancelled function
// never stops it.
int transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  return (*d->cancelled && (*d->cancelled)()) ? 1 : 0;
}

}  // namespace

std::optional<fs::path> ensure_silero_vad_file(const fs::path& cache_dir, const std::string& url, std::string* error,
                                               const std::function<bool()>& cancelled,
                                               const VadDownloadOptions& options) {
  auto fail = [&](const std::string& why) -> std::optional<fs::path> {
    if (error) *error = why;
    return std::nullopt;
  };
  const fs::path target = cache_dir / "silero_vad" / kSileroVadFileName;
  std::error_code ec;
  // A cached file is reused only if both its size and hash match; otherwise it is downloaded
  // again.
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == kSileroVadSize &&
      file_sha256(target) == kSileroVadSha256)
    return target;

  const std::string shown_url = redact_url(url);
  const auto scheme_end = url.find("://");
  // The scheme is compared in lower case. An address without "://" gives an empty scheme and is
  // refused.
  std::string scheme = url.substr(0, scheme_end == std::string::npos ? 0 : scheme_end);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http") {
    if (!options.allow_insecure_http)
      return fail("The speech detection model address " + shown_url +
                  " uses plain http; use https, or allow http for a local mirror in the settings.");
    QLOG_WARNING("Downloading the speech detection model over plain http from {}", shown_url);
  } else if (scheme != "https") {
    return fail("The speech detection model address " + shown_url + " is not an https address.");
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("Unable to create " + target.parent_path().string() + ": " + ec.message());

  QLOG_INFO("Downloading the speech detection model from {}", shown_url);
  const fs::path partial = target.string() + ".part";
  CURLcode code = CURLE_OK;
  long status = 0;
  double seconds = 0;
  Download d;
  {
    // The output stream closes at the end of this block, flushing the file before it is hashed or
    // renamed.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return fail("Unable to write " + partial.string());
    CURL* curl = curl_easy_init();
    if (!curl) return fail("Unable to start a download.");
    d.out = &out;
    d.cancelled = &cancelled;
    // The same list limits the first request and every redirect, so a redirect cannot move to
    // another protocol.
    const char* protocols = options.allow_insecure_http ? "https,http" : "https";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, std::max(0L, options.max_redirects));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, std::max(0L, options.total_timeout_seconds));
    // Less than 1 byte per second for stall_timeout_seconds counts as a stalled transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
    // HTTP statuses of 400 and above become a transfer error instead of a saved error page.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_chunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
    code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &seconds);
    curl_easy_cleanup(curl);
  }
  auto discard = [&](const std::string& why) {
    fs::remove(partial, ec);
    return fail(why);
  };
  const std::string what = "Unable to download the speech detection model from " + shown_url + ": ";
  // The checks run in order from the most specific cause to the generic libcurl message, and each
  // one removes the partial file.
  if (code == CURLE_ABORTED_BY_CALLBACK) return discard("The speech detection model download was cancelled.");
  if (d.too_large)
    return discard(what + "the server sent more than the model's " + std::to_string(kSileroVadSize) + " bytes.");
  if (code == CURLE_TOO_MANY_REDIRECTS) return discard(what + "too many redirects.");
  if (code == CURLE_UNSUPPORTED_PROTOCOL) return discard(what + "redirected to an address that is not https.");
  // The same code reports a stalled transfer: the elapsed time tells them apart.
  if (code == CURLE_OPERATION_TIMEDOUT && options.total_timeout_seconds > 0 &&
      seconds + 0.5 >= static_cast<double>(options.total_timeout_seconds))
    return discard(what + "it took longer than the " + std::to_string(options.total_timeout_seconds) +
                   " s allowed.");
  if (code == CURLE_HTTP_RETURNED_ERROR || status >= 400) return discard(what + "HTTP " + std::to_string(status));
  // A stalled transfer ends here with libcurl's own message. With a total limit of 600 s, for
  // example, a timeout after 599.6 s is reported as too long, but one after 40 s is reported as a
  // stall.
  if (code != CURLE_OK) return discard(what + curl_easy_strerror(code));
  if (file_sha256(partial) != kSileroVadSha256)
    return discard("The downloaded speech detection model does not match its published checksum; it was discarded.");
  // The final name is given only after the hash matches, so this function never leaves an
  // unverified file at the target path.
  fs::rename(partial, target, ec);
  if (ec) return discard("Unable to store the speech detection model: " + ec.message());
  return target;
}

}  // namespace vantrel::models
