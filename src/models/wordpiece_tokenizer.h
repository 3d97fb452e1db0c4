#pragma once

// BERT's WordPiece tokenizer with its basic tokenization: cleaning,
// optional lower-casing and accent stripping, splitting at punctuation and
// around CJK ideographs, then greedy longest-match word pieces.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel::models {

struct WordPieceOptions {
  bool lower_case = true;
  // Absent: strip accents exactly when lower-casing (BERT's default).
  std::optional<bool> strip_accents;
  bool split_cjk = true;
  std::string unk_token = "[UNK]";
  std::string cls_token = "[CLS]";
  std::string sep_token = "[SEP]";
  std::string pad_token = "[PAD]";
  // Words longer than this (in characters) become one unknown token.
  std::size_t max_chars_per_word = 100;
  // The most lines a vocabulary file may have: the model's vocabulary size
  // when it is known. A longer file is refused before it is read whole.
  std::size_t max_entries = 1 << 20;
};

class WordPieceTokenizer {
 public:
  // One entry a line; the line number is the id. Absent, with a reason,
  // when the file is unreadable, empty, larger than options.max_entries
  // allows, or lacks the special tokens.
  static std::optional<WordPieceTokenizer> load(const std::filesystem::path& vocab_file,
                                                const WordPieceOptions& options = {}, std::string* error = nullptr);
  static std::optional<WordPieceTokenizer> from_vocabulary(std::vector<std::string> vocabulary,
                                                           const WordPieceOptions& options = {},
                                                           std::string* error = nullptr);

  // The words after basic tokenization (UTF-8).
  std::vector<std::string> basic_tokenize(std::string_view text) const;
  // Word pieces of the text ("##" marks a continuation).
  std::vector<std::string> tokenize(std::string_view text) const;
  // [CLS] pieces [SEP], the pieces cut so that at most max_length ids result
  // (max_length below 2 gives [CLS] [SEP]). Special-token names inside the
  // text are ordinary text.
  std::vector<int> encode(std::string_view text, std::size_t max_length) const;

  int id_of(const std::string& piece) const;  // the unknown id when missing
  const std::string& piece(int id) const;
  std::size_t size() const { return vocabulary_.size(); }
  int unk_id() const { return unk_id_; }
  int cls_id() const { return cls_id_; }
  int sep_id() const { return sep_id_; }
  int pad_id() const { return pad_id_; }
  const WordPieceOptions& options() const { return options_; }

 private:
  std::vector<std::string> vocabulary_;
  std::unordered_map<std::string, int> ids_;
  WordPieceOptions options_;
  int unk_id_ = 0, cls_id_ = 0, sep_id_ = 0, pad_id_ = 0;
};

}  // namespace vantrel::models
