/*
 * Trims Unicode whitespace from UTF-8 text, encodes code points as UTF-8, and turns loose JSON
 * values into finite numbers, rounded integers and time intervals. Trimming scans forward from the
 * start and backward from the end with space_at, which decodes only one- to three-byte sequences
 * since every accepted whitespace code point is below U+10000. intervals_from_json builds on
 * json_to_number, and its warnings go through dump_json_short, which cuts canonical JSON text.
 */
#include "core/text_utils.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/canonical_json.h"
#include "core/logger.h"

namespace vantrel {

namespace {

// Tab through carriage return and the ASCII separators 0x1C to 0x1F count as space; U+200B is not
// in the set.
bool is_space_code_point(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the whitespace character starting at text[i], 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return is_space_code_point(c) ? 1 : 0;
  // Four-byte leads give len 0 because no listed space lies above U+FFFF. A sequence cut off by
  // the end of the text, or one with a bad continuation byte, also counts as not space, so invalid
  // UTF-8 stops the trimming.
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  std::uint32_t cp = len == 2 ? (c & 0x1F) : (c & 0x0F);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return is_space_code_point(cp) ? len : 0;
}

std::size_t skip_leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::size_t trailing_space_start(std::string_view text, std::size_t begin) {
  std::size_t end = text.size();
  while (end > begin) {
    // Start of the last character: step back over continuation bytes.
    std::size_t k = end - 1;
    while (k > begin && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    std::size_t n = space_at(text, k);
    // The character found must end exactly at end. If stepping back lands on a byte that is not
    // the start of a space ending there, for example a lone continuation byte, trimming stops and
    // the byte is kept.
    if (n == 0 || k + n != end) break;
    end = k;
  }
  return end;
}

}  // namespace

std::string strip_text(std::string_view text) {
  std::size_t begin = skip_leading_space(text);
  // The backward scan stops at begin, so an all-space string gives an empty result: for "  ",
  // begin and end are both 2.
  std::size_t end = trailing_space_start(text, begin);
  return std::string(text.substr(begin, end - begin));
}

std::string lstrip_text(std::string_view text) { return std::string(text.substr(skip_leading_space(text))); }

void append_utf8(std::string& out, std::uint32_t cp) {
  // The branch is chosen by range: U+00E9 takes the two-byte branch and becomes C3 A9 (0xC0 | 3,
  // 0x80 | 0x29).
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<double> json_to_number(const Json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    if (std::isfinite(v)) return v;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  // The text is trimmed and one leading '+' is dropped because std::from_chars accepts neither. "
  // +2.5 " gives 2.5. "inf" and "nan" parse but fail isfinite, and trailing text such as "2s"
  // fails the full-length check.
  std::string text = strip_text(value.get_ref<const std::string&>());
  std::string_view view(text);
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  if (view.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(view.data(), view.data() + view.size(), v);
  if (res.ec != std::errc() || res.ptr != view.data() + view.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> round_to_int64(double value) {
  // Whole numbers far beyond any media time are refused before the cast.
  constexpr double kLimit = 4e18;
  if (!std::isfinite(value) || value > kLimit || value < -kLimit) return std::nullopt;
  // std::nearbyint follows the current rounding mode, which is round-half-to-even by default, so
  // 2.5 gives 2 and -3.5 gives -4. The ±4e18 bound keeps the cast inside int64's range of about
  // ±9.22e18.
  return static_cast<std::int64_t>(std::nearbyint(value));
}

std::string dump_json_short(const Json& value) {
  std::string text = dump_canonical_json(value);
  // Canonical text escapes everything outside printable ASCII, so cutting at byte 200 never splits
  // a UTF-8 sequence.
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}


std::optional<std::vector<std::pair<double, double>>> intervals_from_json(const Json& value) {
  // A value that is not an array, or an empty array, is absent at once; otherwise each element is
  // tried on its own.
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<std::pair<double, double>> out;
  for (const auto& pair : value) {
    std::optional<double> start, end;
    if (pair.is_array() && pair.size() == 2) {
      start = json_to_number(pair[0]);
      end = json_to_number(pair[1]);
    } else if (pair.is_object()) {
      start = json_to_number(pair.value("start", Json()));
      end = json_to_number(pair.value("end", Json()));
    }
    // A zero-length interval such as [3, 3] is kept. [5, 2], a three-element array, and an object
    // without "end" (whose null default is not a number) are skipped.
    if (!start || !end || *end < *start) {
      QLOG_WARNING("Ignoring time interval {}: a [start, end] pair of seconds is expected.", dump_json_short(pair));
      continue;
    }
    out.emplace_back(*start, *end);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vantrel
