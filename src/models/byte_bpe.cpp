/*
 * Splits UTF-8 text into code points, cuts it into GPT-2 style pre-tokenization pieces, maps
 * vocab.json keys back to raw bytes, and merges a piece's bytes by pair rank. Letters, numbers and
 * whitespace are told apart through ICU general categories and the White_Space property. Pieces
 * are views into the caller's text, so that text must outlive them. byte_pair_merge returns
 * boundary offsets for the caller to slice, ranking each adjacent pair through the caller's
 * PairRank.
 */
#include "models/byte_bpe.h"

#include <unicode/uchar.h>

#include <array>
#include <climits>
#include <unordered_map>


namespace vantrel::models {

namespace {

// GPT-2's reversible map from bytes to printable characters, as used in vocab.json.
const std::unordered_map<char32_t, unsigned char>& unicode_to_byte() {
  // Printable bytes map from their own value; the others take 256, 257, … in byte order, so byte 0
  // maps from 256 and space (byte 32) from 288.
  static const auto map = [] {
    std::unordered_map<char32_t, unsigned char> m;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      m[printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++)] = static_cast<unsigned char>(b);
    }
    return m;
  }();
  return map;
}

}  // namespace

// Any letter general category counts: uppercase, lowercase, titlecase, modifier or other.
bool is_unicode_letter(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_unicode_number(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_unicode_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

CodePoints split_code_points(std::string_view s) {
  CodePoints out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t cp = c;
    if (c >= 0xC0 && c < 0xE0) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c < 0xF0) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c < 0xF8) len = 4, cp = c & 0x07;
    // An invalid lead byte, a truncated sequence or a bad continuation byte becomes U+FFFD
    // covering one byte, so offsets still step through every byte of the input.
    bool ok = len == 1 ? c < 0x80 : i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      len = 1;
      cp = 0xFFFD;
    }
    out.cps.push_back(cp);
    out.offsets.push_back(i);
    i += len;
  }
  // The extra end offset lets offsets[b] close the span of code point b-1, which emit relies on.
  out.offsets.push_back(s.size());
  return out;
}

std::vector<std::string_view> gpt2_pre_tokenize(std::string_view text) {
  const CodePoints cp = split_code_points(text);
  const std::size_t n = cp.cps.size();
  std::vector<std::string_view> pieces;
  auto emit = [&](std::size_t a, std::size_t b) {
    pieces.push_back(text.substr(cp.offsets[a], cp.offsets[b] - cp.offsets[a]));
  };
  auto other = [&](char32_t c) { return !is_unicode_space(c) && !is_unicode_letter(c) && !is_unicode_number(c); };
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = cp.cps[i];
    // Only the lowercase contractions 's 't 'm 'd 're 've 'll are split off; anything else after
    // an apostrophe falls through to the symbol run.
    if (c == U'\'' && i + 1 < n) {
      const char32_t a = cp.cps[i + 1];
      const char32_t b = i + 2 < n ? cp.cps[i + 2] : 0;
      std::size_t len = 0;
      if (a == U's' || a == U't' || a == U'm' || a == U'd') len = 2;
      else if ((a == U'r' && b == U'e') || (a == U'v' && b == U'e') || (a == U'l' && b == U'l')) len = 3;
      if (len) {
        emit(i, i + len);
        i += len;
        continue;
      }
    }
    // A single leading space joins the run after it, so " hello" is one piece and "  hello" yields
    // " " and " hello".
    const std::size_t j = (c == U' ' && i + 1 < n) ? i + 1 : i;
    const char32_t d = cp.cps[j];
    bool (*klass)(char32_t) = nullptr;
    if (is_unicode_letter(d)) klass = is_unicode_letter;
    else if (is_unicode_number(d)) klass = is_unicode_number;
    if (klass || (j < n && other(d))) {
      std::size_t k = j;
      if (klass) {
        while (k < n && klass(cp.cps[k])) ++k;
      } else {
        while (k < n && other(cp.cps[k])) ++k;
      }
      if (k > j) {
        emit(i, k);
        i = k;
        continue;
      }
    }
    if (is_unicode_space(c)) {
      std::size_t k = i;
      while (k < n && is_unicode_space(cp.cps[k])) ++k;
      // A run followed by text leaves its last space to that text.
      const std::size_t end = (k == n || k - i == 1) ? k : k - 1;
      emit(i, end);
      i = end;
      continue;
    }
    emit(i, i + 1);
    ++i;
  }
  return pieces;
}

// Fails as a whole if any character lies outside the byte map, rather than dropping it.
std::optional<std::string> printable_to_bytes(std::string_view key) {
  const auto& byte_of = unicode_to_byte();
  const CodePoints cp = split_code_points(key);
  std::string raw;
  raw.reserve(cp.cps.size());
  for (char32_t c : cp.cps) {
    auto it = byte_of.find(c);
    if (it == byte_of.end()) return std::nullopt;
    raw += static_cast<char>(it->second);
  }
  return raw;
}

// Starts with one boundary per byte and, each round, removes the boundary inside the lowest-ranked
// adjacent pair, the leftmost on ties; a negative rank means the pair never merges. With
// rank(a,b)=0 and no rank for ab+c, "abc" ends as {0,2,3}.
std::vector<std::size_t> byte_pair_merge(std::string_view piece, const PairRank& rank) {
  std::vector<std::size_t> bounds(piece.size() + 1);
  for (std::size_t i = 0; i <= piece.size(); ++i) bounds[i] = i;
  auto rank_at = [&](std::size_t i) {
    const int r = rank(piece.substr(bounds[i], bounds[i + 1] - bounds[i]),
                       piece.substr(bounds[i + 1], bounds[i + 2] - bounds[i + 1]));
    return r < 0 ? INT_MAX : r;
  };
  while (bounds.size() > 2) {
    int best = INT_MAX;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 2 < bounds.size(); ++i) {
      const int r = rank_at(i);
      if (r < best) best = r, at = i;
    }
    // No adjacent pair has a rank, so the remaining boundaries are final.
    if (best == INT_MAX) break;
    bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return bounds;
}

}  // namespace vantrel::models
