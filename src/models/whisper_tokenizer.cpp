/*
 * Implements Whisper's tokenizer and the text helpers around it. Loading reads vocab.json into two
 * shared tables, bytes by id and id by bytes, and derives every special id from the vocabulary
 * size alone. Encoding splits text with GPT-2 pre-tokenization, then merges bytes by token rank.
 * Decoding joins token bytes and re-encodes them through a replacing UTF-8 decoder, so the output
 * is always valid UTF-8. The word splitters serve timing alignment: they group tokens into
 * complete characters and then into space- or punctuation-delimited words.
 */
#include "models/whisper_tokenizer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "core/json.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/text_utils.h"
#include "models/byte_bpe.h"
#include "models/whisper_languages.h"

namespace vantrel::models {

namespace {

// Python's str.isspace().
bool is_py_space(char32_t c) { return is_unicode_space(c) || (c >= 0x1c && c <= 0x1f); }

// The order of checks matters: eot and sot come first, then every id from timestamp_begin upward
// counts as a timestamp. For example, timestamp_begin+62 gives 62 × 0.02 = 1.24, printed as
// "<|1.24|>". Ids matching none of the cases give "".
std::string special_name(const WhisperTokenizer& t, int id) {
  if (id == t.eot()) return "<|endoftext|>";
  if (id == t.sot()) return "<|startoftranscript|>";
  if (id >= t.timestamp_begin()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", (id - t.timestamp_begin()) * 0.02);
    return buf;
  }
  if (id == t.translate()) return "<|translate|>";
  if (id == t.transcribe()) return "<|transcribe|>";
  if (id == t.sot_lm()) return "<|startoflm|>";
  if (id == t.sot_prev()) return "<|startofprev|>";
  if (id == t.no_speech()) return "<|nospeech|>";
  if (id == t.no_timestamps()) return "<|notimestamps|>";
  const std::string code = t.language_of_token(id);
  if (!code.empty()) return "<|" + code + "|>";
  return {};
}

}  // namespace

// The lead byte fixes the sequence length and the allowed range of the first continuation byte. E0
// needs A0..BF, which rejects overlong forms, ED is capped at 9F, which rejects surrogates, and F4
// is capped at 8F, which keeps code points at or below U+10FFFF. C0, C1, F5..FF and stray
// continuation bytes have length 0 and become one U+FFFD each.
std::u32string utf8_to_u32_replace(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char32_t>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c == 0xE0) len = 3, cp = c & 0x0F, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3, cp = c & 0x0F;
    else if (c == 0xED) len = 3, cp = c & 0x0F, hi = 0x9F;
    else if (c == 0xF0) len = 4, cp = c & 0x07, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4, cp = c & 0x07;
    else if (c == 0xF4) len = 4, cp = c & 0x07, hi = 0x8F;
    if (len == 0) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // The scan stops at the first out-of-range byte or at the end of input, and i then advances by
    // k, so the offending byte is read again as a new lead. For example, E2 82 41 gives one U+FFFD
    // for E2 82, then 'A'.
    std::size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      const unsigned char cc = byte(i + k);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (k == len) {
      out += cp;
    } else {
      out += U'\uFFFD';  // the maximal valid prefix becomes one replacement
    }
    i += k;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// Returns original bytes over compressed bytes. For example, 100 bytes compressing to 20 give 5.0.
// Empty text and a zlib failure both give 0.0.
double compression_ratio(std::string_view text) {
  if (text.empty()) return 0.0;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> buffer(size);
  if (compress(buffer.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
               static_cast<uLong>(text.size())) != Z_OK)
    return 0.0;
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

// The trimmed range is found on decoded code points. When split_code_points yields the same count,
// that range is mapped back to byte offsets so the original bytes are returned. Otherwise the
// replaced text is re-encoded.
std::string strip_whitespace(std::string_view text) {
  const std::u32string u = utf8_to_u32_replace(text);
  std::size_t a = 0, b = u.size();
  while (a < b && is_py_space(u[a])) ++a;
  while (b > a && is_py_space(u[b - 1])) --b;
  // Keep the original bytes of the middle (it may hold invalid UTF-8).
  const CodePoints cp = split_code_points(text);
  if (cp.cps.size() != u.size()) return u32_to_utf8(std::u32string_view(u).substr(a, b - a));
  return std::string(text.substr(cp.offsets[a], cp.offsets[b] - cp.offsets[a]));
}

// Special ids are derived from n_vocab. For 51865: multilingual, 51865−51765−1 = 99 languages,
// timestamp_begin 50364, eot 50364−6−99−2 = 50257. For 51864: not multilingual, 99 languages,
// timestamp_begin 50363, eot 50256. For 51866: 100 languages, eot 50257.
std::optional<WhisperTokenizer> WhisperTokenizer::load(const std::filesystem::path& folder,
                                                       int n_vocab, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<WhisperTokenizer> {
    QLOG_ERROR("Cannot load the Whisper tokenizer from {}: {}", folder.string(), why);
    if (error) *error = why;
    return std::nullopt;
  };
  // 1501 timestamps, 6 task/control tokens, the languages, sot and eot.
  WhisperTokenizer t;
  t.n_vocab_ = n_vocab;
  t.multilingual_ = n_vocab >= 51865;
  t.num_languages_ = n_vocab - 51765 - (t.multilingual_ ? 1 : 0);
  if (t.num_languages_ < 0 || t.num_languages_ > static_cast<int>(whisper_languages().size()))
    return fail("unexpected vocabulary size " + std::to_string(n_vocab));
  t.timestamp_begin_ = n_vocab - 1501;
  t.eot_ = t.timestamp_begin_ - 6 - t.num_languages_ - 2;

  // A plain (sorted) JSON object: the insertion-ordered one is quadratic on 50k keys.
  const auto text = read_text_file(folder / "vocab.json");
  if (!text) return fail("vocab.json cannot be read");
  const nlohmann::json vocab = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!vocab.is_object()) return fail("vocab.json is not a JSON object");
  // The table has one slot per id below eot. Ids missing from vocab.json keep an empty string and
  // get no rank. When two keys decode to the same bytes, emplace keeps the first id seen.
  auto bytes = std::make_shared<std::vector<std::string>>(t.eot_);
  auto ranks = std::make_shared<std::unordered_map<std::string, int>>();
  ranks->reserve(t.eot_ * 2);
  for (const auto& [key, value] : vocab.items()) {
    if (!value.is_number_integer()) continue;
    const int id = value.get<int>();
    if (id < 0 || id >= t.eot_) continue;  // special tokens are named, not looked up
    auto decoded = printable_to_bytes(key);
    if (!decoded) return fail("vocab.json holds a token outside the byte alphabet");
    std::string raw = std::move(*decoded);
    (*bytes)[id] = raw;
    if (!raw.empty()) ranks->emplace(raw, id);
  }
  // Every byte must be a token of its own, or text made of it cannot be encoded.
  for (int b = 0; b < 256; ++b)
    if (!ranks->contains(std::string(1, static_cast<char>(b))))
      return fail("vocab.json lacks the token of byte " + std::to_string(b));
  // merges.txt is not needed for encoding: merge order equals token rank,
  // but its absence means a broken download.
  if (!std::filesystem::exists(folder / "merges.txt")) return fail("merges.txt is missing");
  // The tables are held through shared pointers, so copies of the tokenizer share them instead of
  // duplicating about 50k entries.
  t.token_bytes_ = std::move(bytes);
  t.ranks_ = std::move(ranks);
  return t;
}

// Language i of whisper_languages() maps to sot+1+i, so the table's order fixes the ids, and only
// the first num_languages_ entries are searched.
std::optional<int> WhisperTokenizer::language_token(std::string_view code) const {
  const auto& langs = whisper_languages();
  for (int i = 0; i < num_languages_; ++i)
    if (langs[i].first == code) return sot() + 1 + i;
  return std::nullopt;
}

std::vector<int> WhisperTokenizer::all_language_tokens() const {
  std::vector<int> out;
  for (int i = 0; i < num_languages_; ++i) out.push_back(sot() + 1 + i);
  return out;
}

std::vector<std::string> WhisperTokenizer::all_language_codes() const {
  std::vector<std::string> out;
  for (int i = 0; i < num_languages_; ++i) out.emplace_back(whisper_languages()[i].first);
  return out;
}

std::string WhisperTokenizer::language_of_token(int token) const {
  const int i = token - sot() - 1;
  if (i < 0 || i >= num_languages_) return {};
  return std::string(whisper_languages()[i].first);
}

// An unknown language code leaves the language token out silently. Any task other than "translate"
// gets the transcribe token.
std::vector<int> WhisperTokenizer::sot_sequence(std::string_view language, std::string_view task) const {
  std::vector<int> seq{sot()};
  if (!multilingual_) return seq;
  if (auto lang = language_token(language)) seq.push_back(*lang);
  seq.push_back(task == "translate" ? translate() : transcribe());
  return seq;
}

// A piece that is already a token returns at once. Otherwise byte_pair_merge receives a rank
// callback where −1 means the pair forms no token, and it returns segment boundaries. Each segment
// is then looked up again, and segments without a rank are dropped.
std::vector<int> WhisperTokenizer::bpe(std::string_view piece) const {
  if (auto it = ranks_->find(std::string(piece)); it != ranks_->end()) return {it->second};
  // Merge order equals token rank: a pair ranks as the token it makes.
  const auto bounds = byte_pair_merge(piece, [this](std::string_view left, std::string_view right) {
    std::string joined;
    joined.reserve(left.size() + right.size());
    joined.append(left).append(right);
    auto it = ranks_->find(joined);
    return it == ranks_->end() ? -1 : it->second;
  });
  auto rank_of = [&](std::size_t a, std::size_t b) {
    auto it = ranks_->find(std::string(piece.substr(a, b - a)));
    return it == ranks_->end() ? INT_MAX : it->second;
  };
  std::vector<int> out;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int r = rank_of(bounds[i], bounds[i + 1]);
    if (r != INT_MAX) out.push_back(r);
  }
  return out;
}

std::vector<int> WhisperTokenizer::encode(std::string_view text) const {
  std::vector<int> out;
  for (std::string_view piece : gpt2_pre_tokenize(text)) {
    const auto ids = bpe(piece);
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

// Ids below eot give raw bytes. Ids from eot to n_vocab give special names, or "" when unnamed.
// Negative or larger ids give "".
std::string WhisperTokenizer::token_bytes(int token) const {
  if (token >= 0 && token < eot_) return (*token_bytes_)[token];
  if (token >= eot_ && token < n_vocab_) return special_name(*this, token);
  return {};
}

// When with_timestamps is false, every id at or above timestamp_begin is skipped individually, and
// the tokens after it are still kept.
std::string WhisperTokenizer::bytes_of(const std::vector<int>& tokens, bool with_timestamps) const {
  std::string raw;
  for (int t : tokens) {
    if (!with_timestamps && t >= timestamp_begin_) continue;
    raw += token_bytes(t);
  }
  return raw;
}

// Tokens that cut a multi-byte character in half decode to U+FFFD here instead of producing
// invalid UTF-8.
std::string WhisperTokenizer::decode(const std::vector<int>& tokens) const {
  return u32_to_utf8(utf8_to_u32_replace(bytes_of(tokens, false)));
}

std::string WhisperTokenizer::decode_with_timestamps(const std::vector<int>& tokens) const {
  return u32_to_utf8(utf8_to_u32_replace(bytes_of(tokens, true)));
}

// " -" and " '" always contribute their first token. A symbol counts only when it, or " " plus it,
// encodes to exactly one token. The music signs contribute their first token even when they take
// several. The set removes duplicates and sorts the ids.
std::vector<int> WhisperTokenizer::non_speech_tokens() const {
  std::vector<std::string> symbols;
  for (char c : std::string("\"#()*+/:;<=>@[\\]^_`{|}~")) symbols.emplace_back(1, c);
  for (const char* s : {"「", "」", "『", "』", "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[",
                        "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪"})
    symbols.emplace_back(s);
  const std::vector<std::string> misc = {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
  std::set<int> result{encode(" -").at(0), encode(" '").at(0)};
  auto consider = [&](const std::string& symbol, bool always) {
    for (const auto& ids : {encode(symbol), encode(" " + symbol)})
      if (!ids.empty() && (ids.size() == 1 || always)) result.insert(ids[0]);
  };
  for (const auto& s : symbols) consider(s, false);
  for (const auto& s : misc) consider(s, true);
  return {result.begin(), result.end()};
}

// Languages written without spaces are split only at complete characters. All other languages are
// split at spaces and punctuation.
WhisperTokenizer::WordSplit WhisperTokenizer::split_to_word_tokens(const std::vector<int>& tokens,
                                                                   std::string_view language) const {
  static const std::set<std::string_view> no_spaces = {"zh", "ja", "th", "lo", "my", "yue"};
  if (no_spaces.count(language)) return split_tokens_on_unicode(tokens);
  return split_tokens_on_spaces(tokens);
}

// Tokens accumulate until their decoded text contains no U+FFFD, or until its U+FFFD also appears
// at the same position of the full text, which marks bytes that are invalid in the whole sequence.
// offset counts the code points already emitted. For example, a three-byte character spread over
// two tokens: the first token alone yields a U+FFFD absent from the full text, so both tokens
// together form the word. Trailing tokens that never complete a character are not emitted.
WhisperTokenizer::WordSplit WhisperTokenizer::split_tokens_on_unicode(const std::vector<int>& tokens) const {
  const std::u32string full = utf8_to_u32_replace(bytes_of(tokens, true));
  WordSplit out;
  std::vector<int> current;
  std::size_t offset = 0;
  for (int token : tokens) {
    current.push_back(token);
    const std::u32string decoded = utf8_to_u32_replace(bytes_of(current, true));
    const auto bad = decoded.find(U'\uFFFD');
    // A replacement character only ends a word when the full text has it too.
    if (bad == std::u32string::npos || (offset + bad < full.size() && full[offset + bad] == U'\uFFFD')) {
      out.words.push_back(u32_to_utf8(decoded));
      out.tokens.push_back(current);
      current.clear();
      offset += decoded.size();
    }
  }
  return out;
}

// Each character group joins the previous word unless it starts with a space, begins with a
// special token, is punctuation, or is the first group. The punctuation test matches any stripped
// text that occurs inside the punctuation string, including the empty string, so a whitespace-only
// group also starts a new word.
WhisperTokenizer::WordSplit WhisperTokenizer::split_tokens_on_spaces(const std::vector<int>& tokens) const {
  static const std::string punctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  const WordSplit sub = split_tokens_on_unicode(tokens);
  WordSplit out;
  for (std::size_t i = 0; i < sub.words.size(); ++i) {
    const std::string& subword = sub.words[i];
    const bool special = sub.tokens[i].front() >= eot_;
    const bool with_space = !subword.empty() && subword.front() == ' ';
    const bool is_punctuation = punctuation.find(strip_whitespace(subword)) != std::string::npos;
    if (special || with_space || is_punctuation || out.words.empty()) {
      out.words.push_back(subword);
      out.tokens.push_back(sub.tokens[i]);
    } else {
      out.words.back() += subword;
      out.tokens.back().insert(out.tokens.back().end(), sub.tokens[i].begin(), sub.tokens[i].end());
    }
  }
  return out;
}

}  // namespace vantrel::models
