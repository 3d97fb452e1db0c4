/*
 * Splits UTF-8 text into the pieces of the cl100k_base pre-tokenisation pattern and turns each
 * piece into token ranks by byte-pair merging against a rank table read from JSON. decode_utf8
 * yields code points with their byte offsets, match_at measures one pattern match at a code-point
 * index, and cl100k_pieces maps those lengths back to byte slices of the input.
 * Cl100kEncoding::load fills the byte-string-to-rank map, encode_piece merges within each piece,
 * and cl100k_base loads the first usable candidate table once per process and hands every caller
 * the same instance.
 */
#include "core/assistant/cl100k.h"

#include <unicode/uchar.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/json_file.h"
#include "core/logger.h"

#if defined(__linux__)
#include <unistd.h>
#endif

namespace vantrel {
namespace {

// A decoded code point and the byte offset where it starts, so pieces found by counting code
// points can be cut from the original bytes.
struct CodePoint {
  UChar32 cp;
  std::size_t at;  // byte offset
};

// Invalid bytes stand alone as U+FFFD so text from outside never stops the count.
std::vector<CodePoint> decode_utf8(std::string_view s) {
  std::vector<CodePoint> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the sequence length; e.g. 0xE2 >> 4 == 0xE gives 3, while a stray
    // continuation byte (0x80-0xBF) or 0xF8 and above gives 0, which marks the byte invalid.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    UChar32 cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut short by the end of the text is invalid as well.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Only one byte is consumed on failure, so the bytes after it are read again as possible lead
    // bytes; e.g. "\xE2A" gives U+FFFD at offset 0, then 'A' at offset 1.
    if (!ok) {
      out.push_back({0xFFFD, i});
      ++i;
      continue;
    }
    out.push_back({cp, i});
    i += len;
  }
  return out;
}

// Letter, number and whitespace classes come from ICU general-category masks and the White_Space
// property, matching \p{L}, \p{N} and \s.
bool is_letter(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool is_number(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }
bool is_space(UChar32 c) { return u_isUWhiteSpace(c); }
bool is_crlf(UChar32 c) { return c == '\r' || c == '\n'; }
// The class [^\s\p{L}\p{N}] of the punctuation alternative.
bool is_other(UChar32 c) { return !is_space(c) && !is_letter(c) && !is_number(c); }

// The case-insensitive letters of the contractions; the long s folds to s.
UChar32 fold(UChar32 c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x017F) return 's';
  return c;
}

// Length in code points of the match at i of
// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
std::size_t match_at(const std::vector<CodePoint>& t, std::size_t i) {
  // The checks run in the pattern's alternation order, and the first alternative that matches
  // decides the length, as in a regex engine.
  const std::size_t n = t.size();
  auto at = [&](std::size_t k) { return t[k].cp; };
  // "'s", "'t", "'m" and "'d" return 2 before the three-letter forms are tried; "'LL" folds and
  // returns 3.
  if (at(i) == '\'' && i + 1 < n) {
    UChar32 a = fold(at(i + 1));
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    if (i + 2 < n) {
      UChar32 b = fold(at(i + 2));
      if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
    }
  }
  // Letters with at most one leading character that is not CR, LF, letter or number; e.g. " hello"
  // is 6 code points, and "'xyz" (no contraction) is 4.
  if (is_letter(at(i)) || (!is_crlf(at(i)) && !is_letter(at(i)) && !is_number(at(i)) && i + 1 < n &&
                           is_letter(at(i + 1)))) {
    std::size_t j = i + 1;
    while (j < n && is_letter(at(j))) ++j;
    return j - i;
  }
  // Digits go in runs of at most three, so "12345" takes two calls: "123", then "45".
  if (is_number(at(i))) {
    std::size_t j = i;
    while (j < n && j - i < 3 && is_number(at(j))) ++j;
    return j - i;
  }
  {
    // An optional single space, a run of other characters, then any CR/LF; e.g. " !!\n" gives 4. A
    // space not followed by another character falls through to whitespace.
    std::size_t j = i;
    if (at(j) == ' ' && j + 1 < n && is_other(at(j + 1))) ++j;
    if (is_other(at(j))) {
      while (j < n && is_other(at(j))) ++j;
      while (j < n && is_crlf(at(j))) ++j;
      return j - i;
    }
  }
  // White space from here on.
  std::size_t end = i;
  while (end < n && is_space(at(end))) ++end;
  // When the whitespace run holds CR or LF, the match ends just after the last one; e.g. "  \n  x"
  // gives 3.
  for (std::size_t k = end; k > i; --k)
    if (is_crlf(at(k - 1))) return k - i;
  // A run reaching the end of the text is taken whole.
  if (end == n) return end - i;
  // Otherwise the last whitespace is left out so it prefixes the next word; in "a   b" the run at
  // index 1 gives 2, leaving " b".
  if (end - 1 > i) return end - 1 - i;
  return end - i;
}

// Stands for a pair with no rank; it compares above every real rank, so the minimum search never
// picks it.
constexpr int kNoRank = INT_MAX;

// Standard base64 alphabet; '=' ends the input, any other character outside the alphabet fails,
// and an empty result fails too.
bool decode_base64(std::string_view in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Each time eight bits have built up one byte is emitted; leftover bits below a byte at the
    // end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return !out.empty();
}

}  // namespace

std::vector<std::string_view> cl100k_pieces(std::string_view utf8) {
  auto t = decode_utf8(utf8);
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t len = match_at(t, i);
    // A zero length would never advance i; taking one code point keeps the loop finite.
    if (len == 0) len = 1;
    std::size_t from = t[i].at;
    // A piece ends where the next code point starts, or at the end of the input for the last one.
    std::size_t to = i + len < t.size() ? t[i + len].at : utf8.size();
    pieces.push_back(utf8.substr(from, to - from));
    i += len;
  }
  return pieces;
}

std::optional<Cl100kEncoding> Cl100kEncoding::load(const std::filesystem::path& table, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Cl100kEncoding> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(table, ec)) return fail("no rank table at " + table.string());
  std::string parse_error;
  auto json = read_json_file(table, &parse_error);
  if (!json) return fail("the rank table " + table.string() + " cannot be read: " + parse_error);
  auto ranks = json->find("bpe_ranks");
  if (!json->is_object() || ranks == json->end() || !ranks->is_string())
    return fail("the file " + table.string() + " holds no bpe_ranks");
  Cl100kEncoding encoding;
  const std::string& text = ranks->get_ref<const std::string&>();
  std::string_view rest(text);
  std::string bytes;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line need not end in a newline.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    // "! offset token token ...": the tokens take ranks offset, offset + 1, ...
    std::vector<std::string_view> words;
    // Words are split on single spaces, so doubled spaces give an empty word, which decode_base64
    // rejects.
    while (!line.empty()) {
      auto sp = line.find(' ');
      words.push_back(line.substr(0, sp));
      line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    }
    if (words.size() < 2) return fail("a line of the rank table has no offset");
    char* end = nullptr;
    std::string offset_text(words[1]);
    long offset = std::strtol(offset_text.c_str(), &end, 10);
    // The whole word must be decimal and not negative.
    if (end == offset_text.c_str() || *end != '\0' || offset < 0) return fail("a line of the rank table has a bad offset");
    for (std::size_t k = 2; k < words.size(); ++k) {
      if (!decode_base64(words[k], bytes)) return fail("the rank table holds a token that is not base64");
      // bytes is cleared by each decode. With offset 100, the first token gets rank 100 and the
      // next 101; emplace keeps the first rank of a repeated token.
      encoding.ranks_.emplace(bytes, static_cast<int>(offset + static_cast<long>(k) - 2));
    }
  }
  // Every byte is a token of its own; without them the table is not this encoding's.
  for (int b = 0; b < 256; ++b)
    if (!encoding.ranks_.count(std::string(1, static_cast<char>(b)))) return fail("the rank table lacks single bytes");
  return encoding;
}

// The whole piece as one token skips merging. Single bytes are always ranked (load demands them),
// so every part left unmerged still has a rank.
void Cl100kEncoding::encode_piece(std::string_view piece, std::vector<int>& out) const {
  if (auto whole = ranks_.find(std::string(piece)); whole != ranks_.end()) {
    out.push_back(whole->second);
    return;
  }
  auto rank_of = [&](std::size_t from, std::size_t to) {
    auto it = ranks_.find(std::string(piece.substr(from, to - from)));
    return it == ranks_.end() ? kNoRank : it->second;
  };
  // The merge order of the reference: the lowest-ranked adjacent pair first,
  // the leftmost among equals.
  struct Part {
    std::size_t start;
    int rank;
  };
  std::vector<Part> parts;
  parts.reserve(piece.size() + 1);
  // parts[i].rank is the rank of joining the part at i with the next one; at first every part is
  // one byte.
  for (std::size_t i = 0; i + 1 < piece.size(); ++i) parts.push_back({i, rank_of(i, i + 2)});
  // Two closing entries: the last byte, which has nothing after it to join, and the end boundary
  // piece.size().
  parts.push_back({piece.size() - 1, kNoRank});
  parts.push_back({piece.size(), kNoRank});
  // Called before the erase at i + 1, so the part after the merged pair is at i + 3 and the joined
  // span runs from parts[i].start to parts[i + 3].start.
  auto get_rank = [&](std::size_t i) {
    return i + 3 < parts.size() ? rank_of(parts[i].start, parts[i + 3].start) : kNoRank;
  };
  while (true) {
    int best = kNoRank;
    std::size_t at = 0;
    // The strict comparison keeps the leftmost of equal ranks. E.g. "abc" with "ab"=5, "bc"=9 and
    // no "abc": the merge at 0 makes [0,2,3], giving the ranks of "ab" and "c".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    if (best == kNoRank) break;
    // The neighbour to the left now joins the merged part, so its rank is recomputed.
    if (at > 0) parts[at - 1].rank = get_rank(at - 1);
    parts[at].rank = get_rank(at);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  // Each pair of adjacent boundaries is one token.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out.push_back(rank_of(parts[i].start, parts[i + 1].start));
}

std::vector<int> Cl100kEncoding::encode(std::string_view utf8) const {
  std::vector<int> out;
  for (auto piece : cl100k_pieces(utf8)) encode_piece(piece, out);
  return out;
}

// Candidates in order: a non-empty VANTREL_CL100K_BASE, the folder fixed at build time, then the
// running program's folder on Linux via /proc/self/exe. Paths that do not exist stay in the list;
// load rejects them.
std::vector<std::filesystem::path> cl100k_table_candidates() {
  std::vector<std::filesystem::path> paths;
  if (const char* env = std::getenv("VANTREL_CL100K_BASE"); env && *env) paths.emplace_back(env);
  const std::filesystem::path in_package = std::filesystem::path("node_modules") / "tiktoken" / "encoders" /
                                           "cl100k_base.json";
#ifdef VANTREL_TOKENIZER_DIR
  paths.push_back(std::filesystem::path(VANTREL_TOKENIZER_DIR) / in_package);
#endif
#if defined(__linux__)
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) paths.push_back(exe.parent_path() / "tokenizers" / in_package);
#endif
  return paths;
}

// call_once makes the load thread-safe and runs it once; a failure is kept for the life of the
// process and later calls return null without looking again.
const Cl100kEncoding* cl100k_base(std::string* why) {
  static std::once_flag once;
  static std::optional<Cl100kEncoding> encoding;
  static std::string failure;
  std::call_once(once, [] {
    std::string tried;
    for (const auto& path : cl100k_table_candidates()) {
      std::string error;
      encoding = Cl100kEncoding::load(path, &error);
      if (encoding) {
        QLOG_DEBUG("Loaded the cl100k_base rank table from {}.", path.string());
        return;
      }
      tried += (tried.empty() ? "" : "; ") + error;
    }
    // Every candidate's error is joined with "; " so the message shows where each attempt failed.
    failure = "The cl100k_base rank table is missing (" + tried + "); run scripts/setup to install it.";
    QLOG_WARNING("{}", failure);
  });
  if (!encoding && why) *why = failure;
  return encoding ? &*encoding : nullptr;
}

}  // namespace vantrel
