/*
 * Turns Json values into deterministic text and parses text back strictly. Writer walks a whole
 * value recursively, while CanonicalJsonWriter emits the same layout piece by piece from begin,
 * key, value and end calls. Both share append_string, which escapes control bytes and all
 * non-ASCII text so output is pure ASCII, and append_json_float, which prints the shortest
 * round-trip digits in one fixed shape. With sort_keys, object members come out in key order.
 * Parser accepts only well-formed JSON and UTF-8 within a nesting limit, keeping the last value of
 * a repeated key.
 */
#include "core/canonical_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/text_utils.h"

namespace vantrel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 15]);
  out.push_back(kHex[(unit >> 8) & 15]);
  out.push_back(kHex[(unit >> 4) & 15]);
  out.push_back(kHex[unit & 15]);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns U+FFFD and skips one byte for an invalid sequence.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    // The lead byte fixes the sequence length, its payload bits and the smallest code point that
    // length may encode, so overlong forms can be caught below.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text yields U+FFFD and moves on by one byte only.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and surrogate halves are
  // all refused; skipping one byte means each following continuation byte also becomes its own
  // U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Bytes that are copied as they are: printable ASCII except the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7F; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      // Fast path for the common printable run.
      std::size_t j = i;
      while (j < s.size() && kPlain[static_cast<unsigned char>(s[j])]) ++j;
      out.append(s, i, j - i);
      // The run stops at once when the first byte is a quote or backslash, since kPlain excludes
      // them; that byte is then written with a backslash before it.
      if (j == i) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        ++j;
      }
      i = j;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    std::uint32_t cp = next_code_point(s, i);
    // Code points above the BMP become a UTF-16 surrogate pair, e.g. U+1F600: 0xF600 after
    // subtracting, high 0xD800+0x3D = 0xD83D, low 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

// Writes one whole value recursively; depth is the nesting level used only for indentation, which
// applies when options.indent is zero or more and is off when it is negative.
class Writer {
 public:
  Writer(std::string& out, const CanonicalJsonOptions& options) : out_(out), options_(options) {}

  void write(const Json& value, std::size_t depth) {
    switch (value.type()) {
      case Json::value_t::object: write_object(value, depth); break;
      case Json::value_t::array: write_array(value, depth); break;
      case Json::value_t::string: append_string(out_, value.get_ref<const std::string&>()); break;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_integer(value.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: append_integer(value.get<std::uint64_t>()); break;
      case Json::value_t::number_float: append_json_float(out_, value.get<double>()); break;
      // Null and any other value type print as null.
      default: out_ += "null"; break;
    }
  }

 private:
  template <typename T>
  void append_integer(T v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  void newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(options_.indent) * depth, ' ');
  }

  // Empty containers print as [] or {} with no inner newline, even when indenting.
  void write_array(const Json& value, std::size_t depth) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      separator(first, depth + 1);
      write(item, depth + 1);
    }
    if (options_.indent >= 0) newline(depth);
    out_.push_back(']');
  }

  void write_object(const Json& value, std::size_t depth) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    auto write_item = [&](const std::string& key, const Json& item) {
      separator(first, depth + 1);
      append_string(out_, key);
      // When indenting, the separators are fixed as ": " and ","; the options' key_separator and
      // item_separator apply only to compact output.
      out_ += options_.indent >= 0 ? ": " : options_.key_separator;
      write(item, depth + 1);
    };
    // Sorting pointers avoids copying keys or values; up to 32 members use the stack array, larger
    // objects a heap vector.
    if (options_.sort_keys) {
      using Item = std::pair<const std::string*, const Json*>;
      Item small[32];
      std::vector<Item> big;
      const std::size_t n = value.size();
      Item* items = small;
      if (n > 32) {
        big.resize(n);
        items = big.data();
      }
      std::size_t k = 0;
      for (auto it = value.begin(); it != value.end(); ++it) items[k++] = {&it.key(), &it.value()};
      // Keys compare as raw strings before escaping, so order follows their bytes, not their
      // escaped text.
      std::sort(items, items + n, [](const Item& a, const Item& b) { return *a.first < *b.first; });
      for (std::size_t i = 0; i < n; ++i) write_item(*items[i].first, *items[i].second);
    } else {
      for (auto it = value.begin(); it != value.end(); ++it) write_item(it.key(), it.value());
    }
    if (options_.indent >= 0) newline(depth);
    out_.push_back('}');
  }

  // Puts a separator before every item except the first, then, when indenting, a newline at the
  // item's depth.
  void separator(bool& first, std::size_t depth) {
    if (!first) out_ += options_.indent >= 0 ? "," : options_.item_separator;
    first = false;
    if (options_.indent >= 0) newline(depth);
  }

  std::string& out_;
  const CanonicalJsonOptions& options_;
};

}  // namespace

// Non-finite values have no JSON form and print as null.
void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char sci[64];
  // Scientific form gives the shortest digits that read back to the same double; they are split
  // into a digit string and a decimal exponent and then re-laid out.
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  char text[64];
  char* t = text;
  if (*p == '-') {
    *t++ = '-';
    ++p;
  }
  char digits[32];
  int ndigits = 0;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[ndigits++] = *p;
  int exponent = 0;
  const char* e = p + 1;
  // The exponent sign '+' is skipped because from_chars does not accept a leading plus.
  if (e < res.ptr && *e == '+') ++e;
  std::from_chars(e, res.ptr, exponent);
  // Zero prints as 0.0, and negative zero keeps its sign as -0.0, since the minus is already in
  // text.
  if (ndigits == 1 && digits[0] == '0') {
    out.append(text, t);
    out += "0.0";
    return;
  }
  const int decpt = exponent + 1;  // digits before the decimal point
  // Plain notation is used when there are -3 to 16 digits before the point: 0.001 (decpt -2) gives
  // 0.001, 1.2345e3 gives 1234.5, 1e2 gives 100.0, while 1e-5 (decpt -4) and 1e20 (decpt 21) keep
  // exponents.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      *t++ = '0';
      *t++ = '.';
      for (int i = 0; i < -decpt; ++i) *t++ = '0';
      for (int i = 0; i < ndigits; ++i) *t++ = digits[i];
    } else if (decpt < ndigits) {
      for (int i = 0; i < decpt; ++i) *t++ = digits[i];
      *t++ = '.';
      for (int i = decpt; i < ndigits; ++i) *t++ = digits[i];
    } else {
      for (int i = 0; i < ndigits; ++i) *t++ = digits[i];
      for (int i = ndigits; i < decpt; ++i) *t++ = '0';
      *t++ = '.';
      *t++ = '0';
    }
  } else {
    *t++ = digits[0];
    if (ndigits > 1) {
      *t++ = '.';
      for (int i = 1; i < ndigits; ++i) *t++ = digits[i];
    }
    *t++ = 'e';
    *t++ = exponent < 0 ? '-' : '+';
    int mag = exponent < 0 ? -exponent : exponent;
    // Exponents are padded to two digits with an explicit sign, e.g. 1.5e-07 or 1e+20.
    if (mag < 10) *t++ = '0';
    t = std::to_chars(t, text + sizeof text, mag).ptr;
  }
  out.append(text, t);
}

std::string format_json_float(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

namespace {

// Recursive descent over a pointer that each step advances; any malformed input makes the whole
// parse fail rather than yielding a partial value.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  std::optional<Json> run() {
    Json root;
    if (!value(root, 0)) return std::nullopt;
    skip_space();
    // Only whitespace may follow the root value, so trailing text such as a second value is
    // refused.
    if (p_ != end_) return std::nullopt;
    return root;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    // This matches a prefix only; text like "truex" is refused afterwards, when a separator or the
    // end of input is expected and another letter is found.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      // Every other first character is tried as a number, which rejects anything not starting with
      // a minus or a digit.
      default: return number(out);
    }
  }

  bool object(Json& out, std::size_t depth) {
    // A container at nesting level k checks k against max_depth, so with max_depth 2 the text
    // {"a":[1]} parses but {"a":[[1]]} does not.
    if (depth + 1 > max_depth_) return false;
    ++p_;
    out = Json::object();
    auto& items = out.get_ref<Json::object_t&>();
    // Most objects here are segment records of a handful of keys.
    items.reserve(8);
    // Big objects find repeated keys through an index instead of a scan.
    std::unordered_map<std::string, std::size_t> index;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      Json item;
      if (!value(item, depth + 1)) return false;
      Json* existing = nullptr;
      // A repeated key overwrites the earlier value and keeps the earlier position; small objects
      // find it by a linear scan.
      if (items.size() < 32) {
        for (auto& [k, v] : items)
          if (k == key) existing = &v;
      } else {
        // The index is built on first need, when the object reaches 32 members, and from then on
        // every new key is added to it.
        if (index.empty())
          for (std::size_t i = 0; i < items.size(); ++i) index.emplace((items.begin() + i)->first, i);
        if (auto it = index.find(key); it != index.end()) existing = &(items.begin() + it->second)->second;
      }
      if (existing) {
        *existing = std::move(item);
      } else {
        if (!index.empty()) index.emplace(key, items.size());
        items.emplace_back(std::move(key), std::move(item));
      }
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth + 1 > max_depth_) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      // The element is created in place and parsed into, which avoids a move; a failure abandons
      // the whole parse anyway.
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  bool hex4(std::uint32_t& out) {
    // Exactly four hex digits of either case are needed.
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8(std::string& out) {
    const auto byte = [&](std::ptrdiff_t k) { return static_cast<unsigned char>(p_[k]); };
    const unsigned char c = byte(0);
    std::ptrdiff_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1 and lead bytes from F5 upward are refused because they could only begin overlong or
    // out-of-range sequences.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Tightening the second byte's range refuses overlong three-byte forms (E0), surrogates
      // D800-DFFF (ED), overlong four-byte forms (F0) and values past U+10FFFF (F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused.
    if (end_ - p_ < len) return false;
    if (byte(1) < lo || byte(1) > hi) return false;
    for (std::ptrdiff_t k = 2; k < len; ++k)
      if (byte(k) < 0x80 || byte(k) > 0xBF) return false;
    out.append(p_, static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    while (true) {
      const char* start = p_;
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        // Plain ASCII is copied in runs; a quote, backslash, control byte or non-ASCII byte ends
        // the run.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(start, p_);
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control bytes inside strings are refused; they must be escaped.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (!utf8(out)) {
        return false;
      }
    }
  }

  bool number(Json& out) {
    const char* start = p_;
    const auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (!digit()) return false;
    // A leading zero stands alone, so "01" stops after the 0 and the stray 1 then makes the
    // enclosing parse fail.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool is_float = false;
    bool negative_exponent = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
      if (!digit()) return false;
      while (digit()) ++p_;
      is_float = true;
    }
    // Numbers with no fraction or exponent are kept exact as int64 when negative or uint64
    // otherwise; one too big for either, such as 2^64, falls through and is read as a double.
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto res = std::from_chars(start, p_, v);
        if (res.ec == std::errc() && res.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto res = std::from_chars(start, p_, v);
        if (res.ec == std::errc() && res.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    double v = 0;
    auto res = std::from_chars(start, p_, v);
    if (res.ec == std::errc::result_out_of_range) {
      // Too large a number is refused; one too small for a double reads as zero.
      if (!negative_exponent) return false;
      v = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != p_) {
      return false;
    }
    out = v;
    return true;
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
};

}  // namespace

std::optional<Json> parse_json_text(std::string_view text, std::size_t max_depth) {
  return Parser(text, max_depth).run();
}

// Counts brackets outside strings without validating anything, skipping the byte after each
// backslash; closers at depth zero are ignored. For valid JSON the result is the smallest
// max_depth parse_json_text accepts, e.g. 2 for {"a":[1]}.
std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Streams the layout Writer produces: levels_ holds one entry per open container recording whether
// it has items yet, and after_key_ marks that the next value belongs to the key just written.
// Inside objects each key must be followed by exactly one value, and every end call must close a
// matching begin.
CanonicalJsonWriter::CanonicalJsonWriter(std::string& out, const CanonicalJsonOptions& options)
    : out_(out), options_(options) {}

void CanonicalJsonWriter::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(options_.indent) * depth, ' ');
}

void CanonicalJsonWriter::before_value() {
  // A value right after its key takes no separator or newline; the key already wrote the
  // separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += options_.indent >= 0 ? "," : options_.item_separator;
  level.empty = false;
  // The depth is the number of open containers, so members of a top-level object are indented one
  // step.
  if (options_.indent >= 0) newline(levels_.size());
}

void CanonicalJsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({});
}

void CanonicalJsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({});
}

void CanonicalJsonWriter::end_object() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  // A container that got no items closes directly as {} or [], matching Writer's empty form.
  if (!empty && options_.indent >= 0) newline(levels_.size());
  out_.push_back('}');
}

void CanonicalJsonWriter::end_array() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && options_.indent >= 0) newline(levels_.size());
  out_.push_back(']');
}

void CanonicalJsonWriter::key(std::string_view key) {
  before_value();
  append_string(out_, key);
  out_ += options_.indent >= 0 ? ": " : options_.key_separator;
  after_key_ = true;
}

void CanonicalJsonWriter::value(const Json& value) {
  before_value();
  // Nested values are written at the current depth so their inner lines line up with the
  // surrounding stream.
  Writer(out_, options_).write(value, levels_.size());
}

void CanonicalJsonWriter::value(double number) {
  before_value();
  append_json_float(out_, number);
}

void CanonicalJsonWriter::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
}

void CanonicalJsonWriter::member(const CanonicalMember& member) {
  key(member.key);
  switch (member.kind) {
    case CanonicalMember::Kind::json: value(*member.json); break;
    case CanonicalMember::Kind::number: value(member.number); break;
    case CanonicalMember::Kind::flag: value(member.flag); break;
    // Custom writes only the key, leaving after_key_ set so the caller must write the value next.
    case CanonicalMember::Kind::custom: break;
  }
}

// Orders members by their key field so a caller can then emit them through member in sorted order.
void CanonicalJsonWriter::sort_members(CanonicalMember* members, std::size_t count) {
  std::sort(members, members + count,
            [](const CanonicalMember& a, const CanonicalMember& b) { return a.key < b.key; });
}

// The root is written at depth zero, so indented output has no leading newline and closes at
// column zero.
std::string dump_canonical_json(const Json& value, const CanonicalJsonOptions& options) {
  std::string out;
  Writer(out, options).write(value, 0);
  return out;
}

}  // namespace vantrel
