/*
 * Turns text into CLIP token ids and back. load reads the merges table, gzip or plain, and builds
 * the vocabulary: 256 byte symbols, the same symbols with an end-of-word marker, one token per
 * merge and the two framing tokens, plus a rank for each merge pair. encode runs clean, then
 * split_words, then bpe on each word, and looks up every piece in that vocabulary. tokenize frames
 * the result and holds it to the context length, and decode maps ids back to bytes. The
 * byte-to-symbol table is built once, on first use, and is read by load, bpe and decode.
 */
#include "models/clip_tokenizer.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>

#include "core/logger.h"
#include "core/text_repair.h"

namespace vantrel::models {

namespace {

// The BPE table's 256 byte symbols, in the order that gives their ids:
// printable bytes stand for themselves, the others move past U+00FF.
const std::vector<std::pair<unsigned char, std::string>>& byte_symbols() {
  // Built once, on first use. Printable bytes come first, in byte order, and non-printable ones
  // follow, so the position in this vector is the token id. Counting the printable ranges gives 94
  // + 12 + 82 = 188 bytes, which hold ids 0 to 187; '!' (byte 33) gets id 0. The 68 other bytes
  // hold ids 188 to 255.
  static const auto table = [] {
    std::vector<std::pair<unsigned char, std::string>> out;
    auto utf8 = [](char32_t c) {
      std::string s;
      icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(s);
      return s;
    };
    std::vector<bool> printable(256, false);
    for (int b = 0; b < 256; ++b)
      printable[b] = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    for (int b = 0; b < 256; ++b)
      if (printable[b]) out.emplace_back(static_cast<unsigned char>(b), utf8(static_cast<char32_t>(b)));
    // Non-printable bytes take code points 256, 257 and so on, in byte order. Byte 0 becomes
    // U+0100, and the space (byte 32, after 32 earlier non-printable bytes) becomes U+0120. Every
    // symbol therefore stays a visible character that is distinct from all the others.
    int extra = 0;
    for (int b = 0; b < 256; ++b)
      if (!printable[b]) out.emplace_back(static_cast<unsigned char>(b), utf8(static_cast<char32_t>(256 + extra++)));
    return out;
  }();
  return table;
}

// The inverse view, indexed by byte: the symbol that bpe starts a word with, one per UTF-8 byte.
const std::string& byte_symbol(unsigned char b) {
  static const auto by_byte = [] {
    std::vector<std::string> v(256);
    for (const auto& [byte, symbol] : byte_symbols()) v[byte] = symbol;
    return v;
  }();
  return by_byte[b];
}

std::optional<std::string> read_maybe_gzip(const std::filesystem::path& path, std::string& error) {
  // zlib's gzopen also opens files that are not compressed, so the same path accepts the packed
  // and the unpacked table.
  gzFile f = gzopen(path.string().c_str(), "rb");  // reads plain files as they are
  if (!f) {
    error = "cannot open " + path.string();
    return std::nullopt;
  }
  // The published table unpacks to 3.2 MB; a small file that would unpack
  // to gigabytes is refused before it does.
  constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
  std::string out;
  char buf[1 << 16];
  int n = 0;
  // The size is checked after each 64 KiB append, so the refusal happens while reading, before the
  // whole output is held.
  while ((n = gzread(f, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxBytes) {
      gzclose(f);
      error = path.string() + " unpacks to more than 32 MB, far more than a merges table";
      return std::nullopt;
    }
  }
  // gzread returns a negative count on a read or decompression error. It is recorded before
  // gzclose so that the handle is released on every path.
  const bool failed = n < 0;
  gzclose(f);
  if (failed) {
    error = path.string() + " is damaged (gzip)";
    return std::nullopt;
  }
  return out;
}

// Any Unicode letter category (upper, lower, title, modifier, other) counts, so accented and
// non-Latin words form runs in split_words.
bool is_letter(UChar32 c) {
  switch (u_charType(c)) {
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

// Decimal digits, letter numbers and other numbers all count; split_words emits each of them as
// its own word.
bool is_number(UChar32 c) {
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Uses Unicode's White_Space property, not only ASCII blanks, for both clean and split_words.
bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string ClipTokenizer::clean(std::string_view text) {
  // A query pasted with curly quotes or mojibake must embed as its plain
  // form does, as the published model's tokenizer repairs text first.
  const std::string repaired = html_unescape(html_unescape(repair_text(text)));
  const icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
  // Runs of whitespace become one blank; ends trimmed.
  icu::UnicodeString spaced;
  // A space is only set pending once something is already in the output, and it is written only
  // before the next non-space character. Leading and trailing whitespace therefore vanish: "  a \t
  // b " becomes "a b".
  bool pending_space = false;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (is_space(c)) {
      pending_space = !spaced.isEmpty();
      continue;
    }
    if (pending_space) spaced.append(static_cast<UChar>(' '));
    pending_space = false;
    spaced.append(c);
  }
  // The root locale lowers case the same way on every machine, whatever locale the process runs
  // under.
  spaced.toLower(icu::Locale::getRoot());
  std::string out;
  spaced.toUTF8String(out);
  return out;
}

// At each position it tries the special tokens, then the contractions, then a letter run, a single
// digit, a skipped space, or a run of anything else. For example, "it's 42!!" gives "it", "'s",
// "4", "2" and "!!".
std::vector<std::string> ClipTokenizer::split_words(std::string_view cleaned) {
  static const char* const specials[] = {"<|startoftext|>", "<|endoftext|>"};
  static const char* const contractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
  std::vector<std::string> words;
  const icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(cleaned.data(), static_cast<int32_t>(cleaned.size())));
  const int32_t n = s.length();
  auto starts_with = [&](int32_t at, std::string_view what) {
    icu::UnicodeString w = icu::UnicodeString::fromUTF8(icu::StringPiece(what.data(), static_cast<int32_t>(what.size())));
    return s.compare(at, w.length(), w) == 0;
  };
  auto take = [&](int32_t from, int32_t to) {
    std::string w;
    s.tempSubStringBetween(from, to).toUTF8String(w);
    words.push_back(std::move(w));
  };
  int32_t i = 0;
  while (i < n) {
    bool matched = false;
    // The special tokens are matched before anything else, so "<|endoftext|>" in a text stays one
    // word and is not split at its punctuation.
    for (const char* sp : specials)
      if (starts_with(i, sp)) {
        words.emplace_back(sp);
        i += static_cast<int32_t>(std::string_view(sp).size());
        matched = true;
        break;
      }
    if (matched) continue;
    for (const char* c : contractions)
      if (starts_with(i, c)) {
        take(i, i + static_cast<int32_t>(std::string_view(c).size()));
        i += static_cast<int32_t>(std::string_view(c).size());
        matched = true;
        break;
      }
    if (matched) continue;
    const UChar32 c = s.char32At(i);
    if (is_letter(c)) {
      int32_t j = i;
      while (j < n && is_letter(s.char32At(j))) j += U16_LENGTH(s.char32At(j));
      take(i, j);
      i = j;
    } else if (is_number(c)) {
      take(i, i + U16_LENGTH(c));  // digits one by one
      i += U16_LENGTH(c);
    } else if (is_space(c)) {
      i += U16_LENGTH(c);
    } else {
      // Punctuation and symbols run together until a space, letter or number, so "!!" is one word.
      // Contractions are still checked first at each position in the outer loop.
      int32_t j = i;
      while (j < n) {
        const UChar32 d = s.char32At(j);
        if (is_space(d) || is_letter(d) || is_number(d)) break;
        j += U16_LENGTH(d);
      }
      take(i, j);
      i = j;
    }
  }
  return words;
}

std::shared_ptr<const ClipTokenizer> ClipTokenizer::load(const std::filesystem::path& merges_file,
                                                         std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<const ClipTokenizer> {
    const std::string message = "Cannot load the CLIP tokenizer: " + why;
    QLOG_ERROR("{}", message);
    if (error) *error = message;
    return nullptr;
  };
  std::string err;
  std::optional<std::string> text = read_maybe_gzip(merges_file, err);
  if (!text) return fail(err);
  // The table's first line is a version line; CLIP uses the next 48,894 merges.
  constexpr std::size_t kMerges = 49152 - 256 - 2;
  std::vector<std::pair<std::string, std::string>> merges;
  std::size_t pos = text->find('\n');
  // Begins after the first newline, which skips the version line. Lines past the 48,894th merge
  // are never read.
  while (pos != std::string::npos && merges.size() < kMerges) {
    const std::size_t next = text->find('\n', pos + 1);
    std::string line = text->substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    // Blank lines, such as the one left by a trailing newline, are skipped rather than treated as
    // malformed.
    if (line.empty()) continue;
    const std::size_t blank = line.find(' ');
    // A merge line must be exactly two non-empty symbols separated by one blank; anything else
    // rejects the whole table.
    if (blank == std::string::npos || blank == 0 || blank + 1 >= line.size() ||
        line.find(' ', blank + 1) != std::string::npos)
      return fail(merges_file.string() + " has a malformed merge line: " + line.substr(0, 40));
    merges.emplace_back(line.substr(0, blank), line.substr(blank + 1));
  }
  if (merges.size() < kMerges)
    return fail(merges_file.string() + " holds " + std::to_string(merges.size()) + " merges, fewer than " +
                std::to_string(kMerges));
  auto tok = std::shared_ptr<ClipTokenizer>(new ClipTokenizer());
  for (const auto& [byte, symbol] : byte_symbols()) tok->tokens_.push_back(symbol);
  for (const auto& [byte, symbol] : byte_symbols()) tok->tokens_.push_back(symbol + "</w>");
  // Merge r becomes token 512 + r, the concatenation of its two parts. Its rank is r, so earlier
  // lines in the table are applied first by bpe.
  for (std::size_t r = 0; r < merges.size(); ++r) {
    tok->tokens_.push_back(merges[r].first + merges[r].second);
    tok->ranks_.emplace(merges[r].first + " " + merges[r].second, static_cast<int>(r));
  }
  tok->tokens_.push_back("<|startoftext|>");
  tok->tokens_.push_back("<|endoftext|>");
  // emplace keeps an existing key, so when a string appears twice, its lowest id wins.
  for (std::size_t i = 0; i < tok->tokens_.size(); ++i) tok->ids_.emplace(tok->tokens_[i], static_cast<int>(i));
  tok->start_ = tok->ids_.at("<|startoftext|>");
  tok->end_ = tok->ids_.at("<|endoftext|>");
  return tok;
}

std::vector<std::string> ClipTokenizer::bpe(const std::string& word) const {
  // The special tokens are vocabulary entries of their own, so they skip byte splitting.
  if (word == "<|startoftext|>" || word == "<|endoftext|>") return {word};
  std::vector<std::string> parts;
  for (unsigned char b : word) parts.push_back(byte_symbol(b));
  // An empty word gives no pieces and no ids.
  if (parts.empty()) return parts;
  // The marker goes on the last byte's symbol so that word-final pieces match the "</w>" half of
  // the vocabulary.
  parts.back() += "</w>";
  // Each round finds the adjacent pair with the lowest rank and merges it. The loop stops when no
  // adjacent pair is in the table or when one piece remains. For example, parts [x, y</w>] become
  // [xy</w>] when "x y</w>" has a rank.
  while (parts.size() > 1) {
    int best = INT_MAX;
    std::size_t best_at = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = ranks_.find(parts[i] + " " + parts[i + 1]);
      if (it != ranks_.end() && it->second < best) {
        best = it->second;
        best_at = i;
      }
    }
    if (best == INT_MAX) break;
    const std::string first = parts[best_at], second = parts[best_at + 1];
    // Every occurrence of the pair, left to right.
    std::vector<std::string> merged;
    // Matches are taken greedily without overlap: in [a, a, a] merging "a a" gives [aa, a].
    for (std::size_t i = 0; i < parts.size();) {
      if (i + 1 < parts.size() && parts[i] == first && parts[i + 1] == second) {
        merged.push_back(first + second);
        i += 2;
      } else {
        merged.push_back(parts[i++]);
      }
    }
    parts = std::move(merged);
  }
  return parts;
}

std::vector<int> ClipTokenizer::encode(std::string_view text) const {
  std::vector<int> ids;
  // A piece that has no id is skipped, so the output can be shorter than the pieces bpe produced.
  for (const std::string& word : split_words(clean(text)))
    for (const std::string& piece : bpe(word)) {
      auto it = ids_.find(piece);
      if (it != ids_.end()) ids.push_back(it->second);
    }
  return ids;
}

std::optional<std::vector<int>> ClipTokenizer::tokenize(std::string_view text, int context_length, bool truncate,
                                                        std::string* error) const {
  std::vector<int> ids{start_};
  const std::vector<int> body = encode(text);
  ids.insert(ids.end(), body.begin(), body.end());
  ids.push_back(end_);
  // The count includes both framing tokens. For example, 80 body ids make 82 tokens. With truncate
  // and a context of 77, the result keeps start, the first 75 body ids and end; without truncate,
  // it fails with "82 tokens, at most 77". Shorter results are not padded.
  if (static_cast<int>(ids.size()) > context_length) {
    if (!truncate || context_length < 2) {
      if (error)
        *error = "the text is too long: " + std::to_string(ids.size()) + " tokens, at most " +
                 std::to_string(context_length);
      return std::nullopt;
    }
    ids.resize(static_cast<std::size_t>(context_length));
    ids.back() = end_;
  }
  return ids;
}

// Ids outside the vocabulary are skipped. The remaining symbols are joined and then read one code
// point at a time, so the byte symbols of a multi-byte character join back into its UTF-8 bytes.
std::string ClipTokenizer::decode(const std::vector<int>& ids) const {
  static const auto byte_of = [] {
    std::unordered_map<std::string, unsigned char> m;
    for (const auto& [byte, symbol] : byte_symbols()) m.emplace(symbol, byte);
    return m;
  }();
  std::string symbols;
  for (int id : ids)
    if (id >= 0 && id < static_cast<int>(tokens_.size())) symbols += tokens_[static_cast<std::size_t>(id)];
  std::string out;
  const icu::UnicodeString s = icu::UnicodeString::fromUTF8(symbols);
  for (int32_t i = 0; i < s.length();) {
    // Each end-of-word marker becomes a blank, so a decoded text ends in a blank when its last
    // token closes a word.
    if (s.compare(i, 4, icu::UnicodeString("</w>")) == 0) {
      out += ' ';
      i += 4;
      continue;
    }
    const UChar32 c = s.char32At(i);
    std::string one;
    icu::UnicodeString(c).toUTF8String(one);
    auto it = byte_of.find(one);
    if (it != byte_of.end()) out += static_cast<char>(it->second);
    else out += one;
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace vantrel::models
