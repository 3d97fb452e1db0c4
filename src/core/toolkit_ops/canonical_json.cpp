/*
 * Serializes Json values byte for byte in the form the header sets out. Writer walks the tree
 * recursively, append_string escapes strings by decoding them with next_code_point, and
 * format_json_float rewrites std::to_chars' shortest scientific output into fixed or exponent
 * form. Writer holds references to the output string and the options, so both must outlive the
 * single write call made by dump_canonical_json. json_nesting_depth is a separate linear scan that
 * counts brackets outside strings.
 */
#include "core/toolkit_ops/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vantrel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four lowercase hex digits from the low 16 bits; callers pass BMP code points or
// single surrogate halves.
void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 15]);
  out.push_back(kHex[(unit >> 8) & 15]);
  out.push_back(kHex[(unit >> 4) & 15]);
  out.push_back(kHex[unit & 15]);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns U+FFFD and skips one byte for an invalid sequence.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  // min is the smallest code point each length may encode, so overlong forms are refused: C0 80
  // decodes to 0, which is below 0x80, and becomes U+FFFD.
  std::uint32_t min = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    // Leads F5 to F7 pass this test but decode above 0x10FFFF and are refused below; leads F8 to
    // FF fall to the else branch.
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // On any failure only the lead byte is consumed, and the bytes after it are read again as new
  // sequences. A truncated E2 82 gives U+FFFD, then a second U+FFFD for the 82.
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
  // Surrogate code points, such as ED A0 80 for U+D800, are not valid UTF-8 and are replaced as
  // well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void append_string(std::string& out, const std::string& s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The fast range includes '"' and '\\'. Either one ends the run at once, and the resulting
    // empty run is escaped with a backslash below.
    if (c >= 0x20 && c < 0x7F) {
      // Fast path for the common printable run.
      std::size_t j = i;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s, i, j - i);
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

class Writer {
 public:
  Writer(std::string& out, const CanonicalJsonOptions& options) : out_(out), options_(options) {}

  // depth counts indentation levels and is used only to compute indentation.
  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::object: write_object(value, depth); break;
      case Json::value_t::array: write_array(value, depth); break;
      case Json::value_t::string: append_string(out_, value.get_ref<const std::string&>()); break;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_integer(value.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: append_integer(value.get<std::uint64_t>()); break;
      case Json::value_t::number_float: out_ += format_json_float(value.get<double>()); break;
      // Null, and any other value type, is written as null.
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

  void newline(int depth) {
    out_.push_back('\n');
    // With indent 2 at depth 3 this writes a newline and six spaces.
    out_.append(static_cast<std::size_t>(options_.indent) * depth, ' ');
  }

  void write_array(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      // separator writes the comma before every item except the first. In indented mode it also
      // starts a new line at the child's depth, and the closing bracket goes on its own line at
      // the parent's depth.
      separator(first, depth + 1);
      write(item, depth + 1);
    }
    if (options_.indent >= 0) newline(depth);
    out_.push_back(']');
  }

  void write_object(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    auto write_item = [&](const std::string& key, const Json& item) {
      separator(first, depth + 1);
      append_string(out_, key);
      // In indented mode the configured separators are ignored in favour of "," and ": ", so only
      // one-line output uses item_separator and key_separator.
      out_ += options_.indent >= 0 ? ": " : options_.key_separator;
      write(item, depth + 1);
    };
    if (options_.sort_keys) {
      // Keys are sorted through pointers into the value, so they are not copied. The comparison is
      // std::string byte order, so "B" sorts before "a".
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (const auto& [key, item] : items) write_item(*key, *item);
    } else {
      for (auto it = value.begin(); it != value.end(); ++it) write_item(it.key(), it.value());
    }
    if (options_.indent >= 0) newline(depth);
    out_.push_back('}');
  }

  void separator(bool& first, int depth) {
    if (!first) out_ += options_.indent >= 0 ? "," : options_.item_separator;
    first = false;
    if (options_.indent >= 0) newline(depth);
  }

  std::string& out_;
  const CanonicalJsonOptions& options_;
};

}  // namespace

std::string format_json_float(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // With no precision, std::to_chars gives the shortest text that reads back as the same double,
  // here in scientific form such as "1.2345e+02". The code below keeps those digits and that
  // exponent and only moves the decimal point.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // The exponent always carries a sign; a '+' is skipped because std::from_chars does not accept
  // one.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  // Zero prints as "0.0", and negative zero as "-0.0" because its sign was written above.
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int ndigits = static_cast<int>(digits.size());
  const int decpt = exponent + 1;  // position of the decimal point after the first digit run
  // decpt is the number of digits before the point, and values from -3 to 16 use fixed notation.
  // 0.1 ("1e-01", decpt 0) gives "0.1", 123.45 gives "123.45", and 1e15 gives "1" followed by
  // fifteen zeros and ".0". 1e-05 (decpt -4) and 1e16 (decpt 17) fall through to exponent form.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt < ndigits) {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(decpt));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - ndigits), '0');
      out += ".0";
    }
    return out;
  }
  // Exponent form writes the first digit, then a point and the remaining digits if there are any,
  // then a sign and at least two exponent digits. 1.5e-07 stays "1.5e-07" and 1e100 gives
  // "1e+100".
  out.push_back(digits[0]);
  if (ndigits > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  int mag = exponent < 0 ? -exponent : exponent;
  if (mag < 10) out.push_back('0');
  out += std::to_string(mag);
  return out;
}

// Brackets inside strings are ignored, and a backslash skips the character after it so an escaped
// quote does not end the string. A closer at depth 0 is ignored rather than making the depth
// negative. The text [1, [2, "[["]] gives 2.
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

std::string dump_canonical_json(const Json& value, const CanonicalJsonOptions& options) {
  std::string out;
  Writer(out, options).write(value, 0);
  return out;
}

}  // namespace vantrel
