#pragma once

// The byte-level BPE shared by GPT-2-style tokenizers (Whisper's, BART's):
// the GPT-2 pre-tokenizer, the printable alphabet of vocab.json and the
// lowest-rank-first merge loop.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::models {

// Unicode classes the pre-tokenizer splits on.
bool is_unicode_letter(char32_t c);
bool is_unicode_number(char32_t c);
bool is_unicode_space(char32_t c);

// Code points with their byte offsets; a stray byte counts as one (non-letter) code point.
struct CodePoints {
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;  // size cps + 1
};
CodePoints split_code_points(std::string_view s);

// The GPT-2 pre-tokenizer: contractions, letters, numbers and other symbols
// (each with an optional leading space), then runs of whitespace.
std::vector<std::string_view> gpt2_pre_tokenize(std::string_view text);

// A vocab.json key in GPT-2's printable byte alphabet as raw bytes; absent
// when it holds a character outside that alphabet.
std::optional<std::string> printable_to_bytes(std::string_view key);

// Merges the parts of `piece` (its single bytes at first) pair by pair: each
// round joins the leftmost adjacent pair with the lowest rank, until no pair
// has one. `rank` gives a pair's rank or a negative number for none. The
// result is the boundaries of the final parts (piece.size() + 1 at most).
using PairRank = std::function<int(std::string_view left, std::string_view right)>;
std::vector<std::size_t> byte_pair_merge(std::string_view piece, const PairRank& rank);

}  // namespace vantrel::models
