#pragma once

// Decoding strategies over any source of next-token logits: greedy, beam
// search and sampling with best-of, the logit filters, and the ranking of
// finished candidates. Free of tensor types so it can be exercised with
// scripted logits.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/whisper_tokenizer.h"

namespace vantrel::models {

struct DecodingOptions {
  std::string task = "transcribe";  // or "translate"
  // Language code or name; empty means detect it from the audio.
  std::string language;
  // 0 picks the most likely token; above 0 samples.
  double temperature = 0.0;
  // Tokens to sample at most; 0 means half the text context (224).
  int sample_len = 0;
  // Samples drawn when temperature > 0 (0 means 1).
  int best_of = 0;
  // Beams when temperature == 0 (0 means greedy).
  int beam_size = 0;
  // Finished candidates collected per beam size (0 means 1.0).
  double patience = 0.0;
  // Ranks candidates by logprob / ((5 + n) / 6)^alpha; unset divides by the length.
  std::optional<double> length_penalty;
  // Text of previous windows: a string (encoded after a leading space) or tokens.
  std::optional<std::string> prompt;
  std::vector<int> prompt_tokens;
  // Text the output must begin with.
  std::optional<std::string> prefix;
  std::vector<int> prefix_tokens;
  // Token ids never sampled; -1 stands for the symbol and music tokens.
  std::vector<int> suppress_tokens = {-1};
  // No blank or end-of-text as the first sampled token.
  bool suppress_blank = true;
  bool without_timestamps = false;
  // Latest first timestamp in seconds; unset allows any.
  std::optional<double> max_initial_timestamp = 1.0;
};

struct DecodingResult {
  std::string language;
  std::vector<int> tokens;  // sampled tokens without the end-of-text
  std::string text;
  double avg_logprob = 0.0;
  double sum_logprob = 0.0;
  double no_speech_prob = 0.0;
  double temperature = 0.0;
  double compression_ratio = 0.0;
};

// What the decoding strategies need from a model: the decoder with its
// key/value cache over one window's encoded audio.
class DecoderBackend {
 public:
  virtual ~DecoderBackend() = default;
  virtual int n_vocab() const = 0;
  virtual int n_text_ctx() const = 0;
  // Starts `rows` identical sequences of `initial` tokens. Writes the logits
  // after the last initial token (one row, shared by all rows) and the
  // logits at position `probe` (the start of transcript).
  virtual void begin(int rows, const std::vector<int>& initial, int probe, std::vector<float>& last,
                     std::vector<float>& at_probe) = 0;
  // Appends one token per row; writes rows × n_vocab logits.
  virtual void step(const std::vector<int>& tokens, std::vector<float>& logits) = 0;
  // Row i continues the sequence of row source[i].
  virtual void reorder(const std::vector<int>& source) = 0;
  // One token per row drawn from softmax(logits / temperature).
  virtual std::vector<int> sample(const std::vector<float>& logits, int rows, double temperature) = 0;
};

// Runs one decoding of a window whose language is already known
// (`language` is a code the tokenizer has; ignored by English-only models).
// Absent when `cancelled` returns true between steps.
std::optional<DecodingResult> run_decoding(DecoderBackend& backend, const WhisperTokenizer& tokenizer,
                                           const DecodingOptions& options, const std::string& language,
                                           const std::function<bool()>& cancelled = {});

// The ids the suppression filter masks for these options.
std::vector<int> suppressed_tokens(const WhisperTokenizer& tokenizer, const std::vector<int>& requested);

// The tokens fed before sampling: previous text, start of transcript, prefix.
struct InitialTokens {
  std::vector<int> tokens;
  int sot_index = 0;
  int sample_begin = 0;
};
InitialTokens initial_tokens(const WhisperTokenizer& tokenizer, const DecodingOptions& options,
                             const std::string& language, int n_text_ctx);

}  // namespace vantrel::models
