/*
 * Implements BERT-style WordPiece tokenization on code points, with ICU supplying character
 * categories, case mapping and NFD decomposition. load reads one piece per line and passes the
 * list to from_vocabulary, which indexes pieces by line number and resolves the four special-token
 * ids; a tokenizer is returned only when all four are found. basic_tokenize cleans the text,
 * spaces out CJK ideographs, splits at white space, lower-cases and strips accents per word, and
 * splits off punctuation. tokenize breaks each resulting word into greedy longest-match pieces,
 * and encode wraps their ids in the class and separator ids.
 */
#include "models/wordpiece_tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>

namespace vantrel::models {

namespace {

using Text = std::u32string;

// Decodes UTF-8 into code points. Reserving the byte count is enough because each code point takes
// at least one byte. U8_NEXT advances i past one sequence and yields a negative value for
// malformed input.
Text decode_utf8(std::string_view s) {
  Text out;
  out.reserve(s.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    // Malformed bytes become the replacement character, which cleaning drops.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// Each code point becomes one to four bytes. A value that U8_APPEND rejects, such as a lone
// surrogate, is dropped rather than written.
std::string encode_utf8(const Text& t) {
  std::string out;
  out.reserve(t.size());
  for (char32_t c : t) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

// Through UTF-16 for ICU's string functions.
std::u16string to_utf16(const Text& t) {
  std::u16string out;
  out.reserve(t.size());
  for (char32_t c : t) {
    // Code points from U+10000 up need a surrogate pair: U+20000 becomes D840 DC00.
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

Text from_utf16(const std::u16string& s) {
  Text out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c;
    // U16_NEXT joins a surrogate pair into one code point and passes an unpaired surrogate through
    // as its own value.
    U16_NEXT(s.data(), i, s.size(), c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

bool is_whitespace(char32_t c) {
  if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') return true;
  // Besides the four ASCII white-space characters, any Zs character counts, such as the no-break
  // space or the ideographic space.
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Line and paragraph separators are neither spaces nor controls to BERT's
// cleaning, but its final split at whitespace still cuts there.
bool splits_words(char32_t c) {
  if (is_whitespace(c)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool is_control(char32_t c) {
  // Tab, newline and carriage return count as white space rather than control, so they become word
  // breaks instead of being deleted.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) {
  // Every non-alphanumeric ASCII character counts, "$" and "^" included.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  // Outside the ASCII ranges, any Unicode punctuation category counts; symbols such as non-ASCII
  // currency signs do not.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// The CJK Unified Ideographs blocks; kana and hangul are written with spaces
// and stay whole words.
bool is_cjk(char32_t c) {
  // Each character in these ranges is surrounded by spaces in basic_tokenize, which makes it a
  // word by itself.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Full Unicode lower-casing (one character may become several) without
// context rules, as the reference normaliser does one character at a time.
// The root locale's only context rule is the final sigma: a capital sigma
// is mapped to σ first, so it never becomes ς at the end of a word.
Text lower(const Text& t) {
  Text in = t;
  std::replace(in.begin(), in.end(), U'\u03A3', U'\u03C3');
  const std::u16string text = to_utf16(in);
  // Full lower-casing can lengthen the text, so the buffer allows three UTF-16 units per input
  // unit plus slack. On any ICU failure the word comes back unchanged. The empty locale name
  // selects the root locale.
  std::u16string out(text.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), "", &status);
  if (U_FAILURE(status)) return t;
  out.resize(static_cast<std::size_t>(n));
  return from_utf16(out);
}

// Canonical decomposition without the combining marks.
Text strip_accents(const Text& t) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return t;
  const std::u16string in = to_utf16(t);
  // Decomposition can lengthen the text, hence four units per input unit. After NFD, é is e
  // followed by a combining acute accent (category Mn), and the filter drops the accent.
  std::u16string out(in.size() * 4 + 4, u'\0');
  const int32_t n = unorm2_normalize(nfd, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &status);
  if (U_FAILURE(status)) return t;
  out.resize(static_cast<std::size_t>(n));
  Text result;
  for (char32_t c : from_utf16(out))
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) result.push_back(c);
  return result;
}

// Splits at white space and at line and paragraph separators. A run of separators yields no empty
// words.
std::vector<Text> split_whitespace(const Text& t) {
  std::vector<Text> words;
  Text current;
  for (char32_t c : t) {
    if (splits_words(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

// The size check divides the byte count by 1024. With max_entries 1000, a file of 1,025,024 bytes
// or more is refused. When the size cannot be read, the check is skipped and only the line count
// limits reading.
std::optional<WordPieceTokenizer> WordPieceTokenizer::load(const std::filesystem::path& vocab_file,
                                                           const WordPieceOptions& options, std::string* error) {
  std::ifstream in(vocab_file, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + vocab_file.filename().string();
    return std::nullopt;
  }
  auto too_large = [&]() -> std::optional<WordPieceTokenizer> {
    if (error) *error = "more than " + std::to_string(options.max_entries) + " entries";
    return std::nullopt;
  };
  // A piece is a word at most; a file far larger than the entries allow is
  // refused without reading it.
  constexpr uint64_t kMaxBytesPerEntry = 1024;
  std::error_code ec;
  const uint64_t bytes = std::filesystem::file_size(vocab_file, ec);
  if (!ec && bytes / kMaxBytesPerEntry > options.max_entries) return too_large();
  std::vector<std::string> vocabulary;
  std::string line;
  while (std::getline(in, line)) {
    // Refuses on reading the line after the max_entries-th, so exactly max_entries lines are
    // accepted.
    if (vocabulary.size() >= options.max_entries) return too_large();
    // Only the line break is removed: a piece may end in other white space.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    vocabulary.push_back(std::move(line));
  }
  return from_vocabulary(std::move(vocabulary), options, error);
}

std::optional<WordPieceTokenizer> WordPieceTokenizer::from_vocabulary(std::vector<std::string> vocabulary,
                                                                      const WordPieceOptions& options,
                                                                      std::string* error) {
  if (vocabulary.empty()) {
    if (error) *error = "the vocabulary is empty";
    return std::nullopt;
  }
  WordPieceTokenizer t;
  t.options_ = options;
  t.vocabulary_ = std::move(vocabulary);
  // A piece listed twice keeps the id of its last line, while both lines still occupy ids in
  // vocabulary_.
  for (std::size_t i = 0; i < t.vocabulary_.size(); ++i) t.ids_[t.vocabulary_[i]] = static_cast<int>(i);
  // Each special-token name is looked up and its id is written through the paired pointer. The
  // first name that is missing fails the whole construction.
  for (const auto& [name, id] : {std::pair{&options.unk_token, &t.unk_id_}, std::pair{&options.cls_token, &t.cls_id_},
                                 std::pair{&options.sep_token, &t.sep_id_}, std::pair{&options.pad_token, &t.pad_id_}}) {
    auto it = t.ids_.find(*name);
    if (it == t.ids_.end()) {
      if (error) *error = "the vocabulary lacks the special token " + *name;
      return std::nullopt;
    }
    *id = it->second;
  }
  return t;
}

std::vector<std::string> WordPieceTokenizer::basic_tokenize(std::string_view text) const {
  Text cleaned;
  for (char32_t c : decode_utf8(text)) {
    // NUL, the replacement character left by malformed UTF-8, and control or format characters are
    // deleted outright, so their neighbours join.
    if (c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (is_whitespace(c)) {
      cleaned.push_back(U' ');
    } else if (options_.split_cjk && is_cjk(c)) {
      cleaned.push_back(U' ');
      cleaned.push_back(c);
      cleaned.push_back(U' ');
    } else {
      cleaned.push_back(c);
    }
  }
  // Accent stripping follows lower_case unless it is set explicitly.
  const bool strip = options_.strip_accents.value_or(options_.lower_case);
  std::vector<std::string> out;
  for (Text word : split_whitespace(cleaned)) {
    if (options_.lower_case) word = lower(word);
    if (strip) word = strip_accents(word);
    Text current;
    for (char32_t c : word) {
      // Each punctuation character becomes a word of its own: don't gives don, ' and t.
      if (is_punctuation(c)) {
        if (!current.empty()) out.push_back(encode_utf8(current));
        current.clear();
        out.push_back(encode_utf8(Text(1, c)));
      } else {
        current.push_back(c);
      }
    }
    if (!current.empty()) out.push_back(encode_utf8(current));
  }
  // Lower-casing and stripping may have left white space inside a word.
  std::vector<std::string> words;
  for (const std::string& w : out)
    for (const Text& part : split_whitespace(decode_utf8(w))) words.push_back(encode_utf8(part));
  return words;
}

// Greedy longest match: from each start the longest piece in the vocabulary is taken, trying
// shorter ends one code point at a time, and pieces after the first carry the ## prefix. With the
// pieces un, ##aff and ##able, unaffable yields un ##aff ##able.
std::vector<std::string> WordPieceTokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> pieces;
  for (const std::string& word : basic_tokenize(text)) {
    const Text chars = decode_utf8(word);
    // The length is counted in code points after basic tokenization.
    if (chars.size() > options_.max_chars_per_word) {
      pieces.push_back(options_.unk_token);
      continue;
    }
    std::vector<std::string> word_pieces;
    bool unknown = false;
    std::size_t start = 0;
    while (start < chars.size()) {
      std::size_t end = chars.size();
      std::string found;
      while (start < end) {
        std::string candidate = encode_utf8(chars.substr(start, end - start));
        if (start > 0) candidate = "##" + candidate;
        if (ids_.count(candidate)) {
          found = std::move(candidate);
          break;
        }
        --end;
      }
      // If any position has no matching piece, the whole word becomes a single unknown token, and
      // the pieces already found are discarded.
      if (found.empty()) {
        unknown = true;
        break;
      }
      word_pieces.push_back(std::move(found));
      start = end;
    }
    if (unknown) pieces.push_back(options_.unk_token);
    else pieces.insert(pieces.end(), word_pieces.begin(), word_pieces.end());
  }
  return pieces;
}

std::vector<int> WordPieceTokenizer::encode(std::string_view text, std::size_t max_length) const {
  const std::vector<std::string> pieces = tokenize(text);
  // Two slots go to the class and separator ids: with max_length 5 and ten pieces, the first three
  // pieces are kept.
  const std::size_t room = max_length > 2 ? max_length - 2 : 0;
  std::vector<int> ids;
  ids.reserve(std::min(pieces.size(), room) + 2);
  ids.push_back(cls_id_);
  // Pieces from tokenize are either vocabulary entries or the unknown token's name, and id_of
  // resolves both.
  for (std::size_t i = 0; i < pieces.size() && i < room; ++i) ids.push_back(id_of(pieces[i]));
  ids.push_back(sep_id_);
  return ids;
}

int WordPieceTokenizer::id_of(const std::string& piece) const {
  auto it = ids_.find(piece);
  return it == ids_.end() ? unk_id_ : it->second;
}

// An id outside the vocabulary gets a reference to a shared empty string that lives for the rest
// of the program.
const std::string& WordPieceTokenizer::piece(int id) const {
  static const std::string empty;
  return id >= 0 && static_cast<std::size_t>(id) < vocabulary_.size() ? vocabulary_[static_cast<std::size_t>(id)]
                                                                      : empty;
}

}  // namespace vantrel::models
