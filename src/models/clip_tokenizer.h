#pragma once

// CLIP's text tokenizer: cleaned, lower-cased text split into words, each
// word's UTF-8 bytes merged by the BPE table with an end-of-word marker,
// framed by start and end tokens in a context of 77.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel::models {

inline constexpr int kClipContextLength = 77;

class ClipTokenizer {
 public:
  // Reads the merges table (bpe_simple_vocab_16e6.txt.gz, gzip or plain
  // text). Absent, with a reason, when it is missing or damaged.
  static std::shared_ptr<const ClipTokenizer> load(const std::filesystem::path& merges_file,
                                                   std::string* error = nullptr);

  // The ids of a text without the start and end tokens.
  std::vector<int> encode(std::string_view text) const;
  // [start] + ids + [end]. Longer than the context: cut with the end token
  // last when `truncate`, else absent (with a reason).
  std::optional<std::vector<int>> tokenize(std::string_view text, int context_length = kClipContextLength,
                                           bool truncate = false, std::string* error = nullptr) const;
  std::string decode(const std::vector<int>& ids) const;

  int start_token() const { return start_; }
  int end_token() const { return end_; }
  int vocab_size() const { return static_cast<int>(tokens_.size()); }

  // The text as the tokenizer sees it: repaired (mojibake, ligatures,
  // full-width forms, curly quotes...; see core/text_repair.h) and NFC, HTML
  // entities decoded, runs of whitespace made one blank, trimmed, lower case.
  static std::string clean(std::string_view text);
  // The words of a cleaned text.
  static std::vector<std::string> split_words(std::string_view cleaned);

 private:
  std::vector<std::string> bpe(const std::string& word) const;

  std::unordered_map<std::string, int> ids_;
  std::vector<std::string> tokens_;
  std::unordered_map<std::string, int> ranks_;  // "left right" → rank
  int start_ = 0;
  int end_ = 0;
};

}  // namespace vantrel::models
