#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::models {

// Whisper's byte-level BPE tokenizer with its special tokens. The special
// ids follow from the model's vocabulary size: text tokens, then
// end-of-text, start-of-transcript, the language tokens, the task and
// control tokens, and 1501 timestamp tokens (0.00 s to 30.00 s by 0.02 s).
class WhisperTokenizer {
 public:
  // Reads vocab.json and merges.txt from a model folder. n_vocab is the
  // model's vocabulary size (51865 multilingual, 51864 English-only, 51866
  // for models with 100 languages).
  static std::optional<WhisperTokenizer> load(const std::filesystem::path& folder, int n_vocab,
                                              std::string* error = nullptr);

  bool multilingual() const { return multilingual_; }
  int num_languages() const { return num_languages_; }
  int n_vocab() const { return n_vocab_; }

  int eot() const { return eot_; }
  int sot() const { return eot_ + 1; }
  int translate() const { return timestamp_begin_ - 6; }
  int transcribe() const { return timestamp_begin_ - 5; }
  int sot_lm() const { return timestamp_begin_ - 4; }
  int sot_prev() const { return timestamp_begin_ - 3; }
  int no_speech() const { return timestamp_begin_ - 2; }
  int no_timestamps() const { return timestamp_begin_ - 1; }
  int timestamp_begin() const { return timestamp_begin_; }

  // The token of a language code; absent when the model lacks it.
  std::optional<int> language_token(std::string_view code) const;
  std::vector<int> all_language_tokens() const;
  std::vector<std::string> all_language_codes() const;
  // The language code of a language token ("" for other tokens).
  std::string language_of_token(int token) const;

  // [sot, language, task] for multilingual models; [sot] for English-only ones.
  std::vector<int> sot_sequence(std::string_view language, std::string_view task) const;

  std::vector<int> encode(std::string_view text) const;
  // Text of the tokens below the first timestamp (special tokens appear as their names).
  std::string decode(const std::vector<int>& tokens) const;
  // Text of all tokens, timestamps as "<|1.24|>".
  std::string decode_with_timestamps(const std::vector<int>& tokens) const;
  // The raw bytes of one token (names for special tokens).
  std::string token_bytes(int token) const;

  // Symbols and music signs whisper never emits by default.
  std::vector<int> non_speech_tokens() const;

  // Words and their tokens: at complete UTF-8 characters for languages
  // written without spaces, otherwise at spaces and punctuation.
  struct WordSplit {
    std::vector<std::string> words;
    std::vector<std::vector<int>> tokens;
  };
  WordSplit split_to_word_tokens(const std::vector<int>& tokens, std::string_view language) const;
  WordSplit split_tokens_on_unicode(const std::vector<int>& tokens) const;
  WordSplit split_tokens_on_spaces(const std::vector<int>& tokens) const;

 private:
  std::vector<int> bpe(std::string_view piece) const;
  std::string bytes_of(const std::vector<int>& tokens, bool with_timestamps) const;

  std::shared_ptr<const std::vector<std::string>> token_bytes_;  // ids below eot
  std::shared_ptr<const std::unordered_map<std::string, int>> ranks_;
  int n_vocab_ = 0;
  int eot_ = 0;
  int timestamp_begin_ = 0;
  int num_languages_ = 0;
  bool multilingual_ = false;
};

// UTF-8 decoding that replaces each invalid or truncated sequence by U+FFFD,
// one replacement per maximal invalid subpart.
std::u32string utf8_to_u32_replace(std::string_view bytes);
std::string u32_to_utf8(std::u32string_view text);

// zlib-compressed size ratio of the text's UTF-8 bytes (repetitive decodes score high).
double compression_ratio(std::string_view text);

// Python's str.strip() on UTF-8 text.
std::string strip_whitespace(std::string_view text);

}  // namespace vantrel::models
