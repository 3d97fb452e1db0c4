/*
 * Repairs text damaged by wrong decoding, HTML escaping and typographic variants. repair_text
 * splits UTF-8 input into lines and runs each through repair_segment until a round changes
 * nothing. The core is fix_encoding: is_bad uses character-category patterns to spot mojibake, and
 * each round re-encodes the text through one single-byte code page after another, patches the
 * bytes those pages lose, and decodes the result as UTF-8, removing one layer per round. The other
 * steps unescape entities until a line containing '<' appears, then expand ligatures, narrow
 * full-width forms, straighten quotes, unify line breaks, strip terminal colour codes and unwanted
 * controls, and apply NFC. looks_like_mojibake exposes the detector alone, and html_unescape
 * exposes the parser-style entity reader alone.
 */
#include "core/text_repair.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text_utils.h"

namespace vantrel {

namespace {

using Text = std::u32string;
using Bytes = std::string;

// An inclusive span of code points; an entry for a single character has lo equal to hi.
struct Range {
  char32_t lo, hi;
};
using CharRanges = std::vector<Range>;

// The few hundred characters that UTF-8 mojibake is made of, by the role
// they play in it.
const CharRanges kCommon{
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x00B4, 0x00B4}, {0x00B7, 0x00B7}, {0x2013, 0x2015}, {0x2019, 0x2019},
    {0x2026, 0x2026}
};
// The C1 control block. The first badness pattern is this category alone, so one such character
// anywhere makes a text bad.
const CharRanges kC1{
    {0x0080, 0x009F}
};
// The characters the patterns treat as the strongest evidence: a kBad character next to any of
// nine other non-ASCII categories, on either side, is a match.
const CharRanges kBad{
    {0x00A4, 0x00A4}, {0x00A6, 0x00A6}, {0x00A8, 0x00A8}, {0x00AA, 0x00AA}, {0x00AC, 0x00AC}, {0x00AF, 0x00AF},
    {0x00B8, 0x00B8}, {0x00BA, 0x00BA}, {0x0192, 0x0192}, {0x02C6, 0x02C7}, {0x02D8, 0x02D8}, {0x02DB, 0x02DC},
    {0x2020, 0x2021}, {0x2030, 0x2030}, {0x2310, 0x2310}, {0x25CA, 0x25CA}, {0xFFFD, 0xFFFD}
};
// Only the section and pilcrow signs. They are grouped apart so that patterns can accept them
// after capitals and box characters without treating them as numeric.
const CharRanges kLaw{
    {0x00A7, 0x00A7}, {0x00B6, 0x00B6}
};
// Currency signs. Several patterns flag them straight after accented letters, box characters or
// end punctuation.
const CharRanges kCurrency{
    {0x00A2, 0x00A3}, {0x00A5, 0x00A5}, {0x20A7, 0x20A7}, {0x20AC, 0x20AC}
};
// Characters that open something: inverted marks, opening quotes, guillemets and the like. They
// join kEndPunctuation in patterns about odd punctuation neighbours.
const CharRanges kStartPunctuation{
    {0x00A1, 0x00A1}, {0x00A9, 0x00A9}, {0x00AB, 0x00AB}, {0x00BF, 0x00BF}, {0x0384, 0x0385}, {0x2018, 0x2018},
    {0x201A, 0x201A}, {0x201C, 0x201C}, {0x201E, 0x201E}, {0x2022, 0x2022}, {0x2039, 0x2039}, {0xF8FF, 0xF8FF}
};
// Characters that close something; used with kStartPunctuation in the punctuation-order patterns.
const CharRanges kEndPunctuation{
    {0x00AE, 0x00AE}, {0x00BB, 0x00BB}, {0x02DD, 0x02DD}, {0x201D, 0x201D}, {0x203A, 0x203A}, {0x2122, 0x2122}
};
// Signs from mathematics and measurement, such as fractions and superscripts. They are flagged
// after accented capitals, box characters and closing punctuation.
const CharRanges kNumeric{
    {0x00B1, 0x00B3}, {0x00B5, 0x00B5}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x00D7, 0x00D7}, {0x00F7, 0x00F7},
    {0x2044, 0x2044}, {0x2116, 0x2116}, {0x2202, 0x2202}, {0x2206, 0x2206}, {0x220F, 0x220F}, {0x2211, 0x2211},
    {0x221A, 0x221A}, {0x221E, 0x221E}, {0x2229, 0x2229}, {0x222B, 0x222B}, {0x2248, 0x2248}, {0x2260, 0x2261},
    {0x2264, 0x2265}
};
// Used in only one pattern, which flags a box-drawing character followed by one of these.
const CharRanges kKaomoji{
    {0x00B0, 0x00B0}, {0x00D2, 0x00D6}, {0x00D9, 0x00DC}, {0x00F2, 0x00F6}, {0x00F8, 0x00FC}, {0x014C, 0x014C},
    {0x0150, 0x0150}, {0x016A, 0x016A}, {0x0172, 0x0172}
};
// Accented capitals. A lower-case accented or Greek/Cyrillic letter followed by one of these is a
// pattern, because case seldom rises inside a word.
const CharRanges kUpperAccented{
    {0x00C0, 0x00D1}, {0x00D8, 0x00D8}, {0x00DC, 0x00DD}, {0x0100, 0x0100}, {0x0102, 0x0102}, {0x0104, 0x0104},
    {0x0106, 0x0106}, {0x010C, 0x010C}, {0x010E, 0x010E}, {0x0110, 0x0110}, {0x0112, 0x0112}, {0x0116, 0x0116},
    {0x0118, 0x0118}, {0x011A, 0x011A}, {0x011E, 0x011E}, {0x0122, 0x0122}, {0x012A, 0x012A}, {0x0130, 0x0130},
    {0x0136, 0x0136}, {0x0139, 0x0139}, {0x013B, 0x013B}, {0x013D, 0x013D}, {0x0141, 0x0141}, {0x0143, 0x0143},
    {0x0145, 0x0145}, {0x0147, 0x0147}, {0x0152, 0x0152}, {0x0158, 0x0158}, {0x015A, 0x015A}, {0x015E, 0x015E},
    {0x0160, 0x0160}, {0x0162, 0x0162}, {0x0164, 0x0164}, {0x016E, 0x016E}, {0x0170, 0x0170}, {0x0178, 0x0179},
    {0x017B, 0x017B}, {0x017D, 0x017D}, {0x0490, 0x0490}
};
// Accented lower-case letters. With kUpperAccented they make up most of the left-hand sides of the
// patterns.
const CharRanges kLowerAccented{
    {0x00DF, 0x00F1}, {0x00FC, 0x00FC}, {0x0101, 0x0101}, {0x0103, 0x0103}, {0x0105, 0x0105}, {0x0107, 0x0107},
    {0x010D, 0x010D}, {0x010F, 0x010F}, {0x0111, 0x0111}, {0x0113, 0x0113}, {0x0117, 0x0117}, {0x0119, 0x0119},
    {0x011B, 0x011B}, {0x011F, 0x011F}, {0x0123, 0x0123}, {0x012B, 0x012B}, {0x012F, 0x012F}, {0x0137, 0x0137},
    {0x013A, 0x013A}, {0x013C, 0x013C}, {0x013E, 0x013E}, {0x0142, 0x0142}, {0x0153, 0x0153}, {0x0155, 0x0155},
    {0x015B, 0x015B}, {0x015F, 0x015F}, {0x0161, 0x0161}, {0x0165, 0x0165}, {0x017A, 0x017A}, {0x017C, 0x017C},
    {0x017E, 0x017E}, {0x0491, 0x0491}, {0xFB01, 0xFB02}
};
// Capitals of other alphabets that also appear in mojibake; they are paired with kLowerCommon and
// kBad after an ASCII letter.
const CharRanges kUpperCommon{
    {0x00DE, 0x00DE}, {0x0386, 0x0386}, {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x038F}, {0x0391, 0x03AB},
    {0x0401, 0x042F}
};
// Lower-case Greek and Cyrillic ranges. They count against a capital that follows them and against
// a kBad character after an ASCII letter.
const CharRanges kLowerCommon{
    {0x03AC, 0x03C9}, {0x0430, 0x045F}
};
// Box-drawing and block characters. Next to letters or punctuation they are rarely intended, so
// most patterns list them.
const CharRanges kBox{
    {0x2502, 0x2502}, {0x250C, 0x250C}, {0x2510, 0x2510}, {0x2518, 0x2518}, {0x251C, 0x251C}, {0x2524, 0x2524},
    {0x252C, 0x252C}, {0x253C, 0x253C}, {0x2550, 0x256C}, {0x2580, 0x2580}, {0x2584, 0x2584}, {0x2588, 0x2588},
    {0x258C, 0x258C}, {0x2590, 0x2593}
};
// decode_inconsistent_utf8 treats a character in this set, followed by one character with the
// continuation bit, as a two-character unit.
const CharRanges kUtf8FirstOf2{
    {0x00C2, 0x00DF}, {0x0100, 0x0100}, {0x0102, 0x0102}, {0x0106, 0x0106}, {0x010C, 0x010C}, {0x010E, 0x010E},
    {0x0110, 0x0110}, {0x0112, 0x0112}, {0x0116, 0x0116}, {0x0118, 0x0118}, {0x011A, 0x011A}, {0x011E, 0x011E},
    {0x0122, 0x0122}, {0x012A, 0x012A}, {0x0130, 0x0130}, {0x0136, 0x0136}, {0x0139, 0x0139}, {0x013B, 0x013B},
    {0x0141, 0x0141}, {0x0143, 0x0143}, {0x0145, 0x0145}, {0x0147, 0x0147}, {0x014C, 0x014C}, {0x0150, 0x0150},
    {0x0158, 0x0158}, {0x015A, 0x015A}, {0x015E, 0x015E}, {0x0160, 0x0160}, {0x0162, 0x0162}, {0x016A, 0x016A},
    {0x016E, 0x016E}, {0x0170, 0x0170}, {0x0172, 0x0172}, {0x0179, 0x0179}, {0x017B, 0x017B}, {0x017D, 0x017D},
    {0x0392, 0x03A1}, {0x03A3, 0x03AF}, {0x0412, 0x042F}
};
// As for kUtf8FirstOf2, but the unit takes two continuation characters after this one.
const CharRanges kUtf8FirstOf3{
    {0x00E0, 0x00EF}, {0x0101, 0x0101}, {0x0103, 0x0103}, {0x0105, 0x0105}, {0x0107, 0x0107}, {0x010D, 0x010D},
    {0x010F, 0x010F}, {0x0113, 0x0113}, {0x0117, 0x0117}, {0x0119, 0x0119}, {0x011B, 0x011B}, {0x0123, 0x0123},
    {0x012B, 0x012B}, {0x012F, 0x012F}, {0x0137, 0x0137}, {0x013A, 0x013A}, {0x013C, 0x013C}, {0x0155, 0x0155},
    {0x017A, 0x017A}, {0x03B0, 0x03BF}, {0x0430, 0x043F}
};
// As for kUtf8FirstOf2, but the unit takes three continuation characters.
const CharRanges kUtf8FirstOf4{
    {0x00F0, 0x00F0}, {0x00F3, 0x00F3}, {0x0111, 0x0111}, {0x011F, 0x011F}, {0x0161, 0x0161}, {0x03C0, 0x03C0},
    {0x03C3, 0x03C3}, {0x0440, 0x0440}, {0x0443, 0x0443}
};
// The space in the first entry is never looked up here, because categories returns early for
// ASCII. The space gets this bit from that early return instead.
const CharRanges kUtf8Continuation{
    {0x0020, 0x0020}, {0x0080, 0x00BF}, {0x00C6, 0x00C6}, {0x00D8, 0x00D8}, {0x00E6, 0x00E6}, {0x00F8, 0x00F8},
    {0x0104, 0x0105}, {0x013D, 0x013E}, {0x0141, 0x0142}, {0x0152, 0x0153}, {0x0156, 0x0157}, {0x015A, 0x015B},
    {0x015E, 0x0161}, {0x0164, 0x0165}, {0x0178, 0x017E}, {0x0192, 0x0192}, {0x02C6, 0x02C7}, {0x02D8, 0x02D8},
    {0x02DB, 0x02DD}, {0x0384, 0x0386}, {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x038F}, {0x0401, 0x040C},
    {0x040E, 0x040F}, {0x0451, 0x045C}, {0x045E, 0x045F}, {0x0490, 0x0491}, {0x2013, 0x2015}, {0x2018, 0x201A},
    {0x201C, 0x201E}, {0x2020, 0x2022}, {0x2026, 0x2026}, {0x2030, 0x2030}, {0x2039, 0x203A}, {0x20AC, 0x20AC},
    {0x2116, 0x2116}, {0x2122, 0x2122}
};
// The continuation set without the space and some punctuation. decode_inconsistent_utf8 starts no
// run after such a character, so a run cannot begin in the middle of a sequence.
const CharRanges kUtf8ContinuationStrict{
    {0x0080, 0x00BF}, {0x00C6, 0x00C6}, {0x00D8, 0x00D8}, {0x00E6, 0x00E6}, {0x00F8, 0x00F8}, {0x0104, 0x0105},
    {0x013D, 0x013E}, {0x0141, 0x0142}, {0x0152, 0x0153}, {0x0156, 0x0157}, {0x015A, 0x015B}, {0x015E, 0x0161},
    {0x0164, 0x0165}, {0x0178, 0x017E}, {0x0192, 0x0192}, {0x02C6, 0x02C7}, {0x02D8, 0x02D8}, {0x02DB, 0x02DD},
    {0x0384, 0x0386}, {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x038F}, {0x0401, 0x040C}, {0x040E, 0x040F},
    {0x0451, 0x045C}, {0x045E, 0x045F}, {0x0490, 0x0491}, {0x2020, 0x2021}, {0x2030, 0x2030}, {0x2039, 0x203A},
    {0x20AC, 0x20AC}, {0x2116, 0x2116}, {0x2122, 0x2122}
};

// One bit per range set. categories can then return a mask, and an Atom accepts several categories
// with a single AND.
enum Category : uint32_t {
  kCatCommon = 1u << 0,
  kCatC1 = 1u << 1,
  kCatBad = 1u << 2,
  kCatLaw = 1u << 3,
  kCatCurrency = 1u << 4,
  kCatStart = 1u << 5,
  kCatEnd = 1u << 6,
  kCatNumeric = 1u << 7,
  kCatKaomoji = 1u << 8,
  kCatUpperAccented = 1u << 9,
  kCatLowerAccented = 1u << 10,
  kCatUpperCommon = 1u << 11,
  kCatLowerCommon = 1u << 12,
  kCatBox = 1u << 13,
  kCatFirstOf2 = 1u << 14,
  kCatFirstOf3 = 1u << 15,
  kCatFirstOf4 = 1u << 16,
  kCatContinuation = 1u << 17,
  kCatContinuationStrict = 1u << 18,
};

// Builds the category mask of one character by scanning every range set. ASCII belongs to no set
// except that a space counts as a continuation. Callers compute this once per character before
// matching, because the scan is linear in the number of ranges.
uint32_t categories(char32_t c) {
  if (c < 0x80) return c == ' ' ? uint32_t{kCatContinuation} : 0u;
  // Pairs each range set with its bit. The order of the entries does not matter, because every set
  // is checked.
  static const std::pair<const CharRanges*, uint32_t> table[] = {
      {&kCommon, kCatCommon},
      {&kC1, kCatC1},
      {&kBad, kCatBad},
      {&kLaw, kCatLaw},
      {&kCurrency, kCatCurrency},
      {&kStartPunctuation, kCatStart},
      {&kEndPunctuation, kCatEnd},
      {&kNumeric, kCatNumeric},
      {&kKaomoji, kCatKaomoji},
      {&kUpperAccented, kCatUpperAccented},
      {&kLowerAccented, kCatLowerAccented},
      {&kUpperCommon, kCatUpperCommon},
      {&kLowerCommon, kCatLowerCommon},
      {&kBox, kCatBox},
      {&kUtf8FirstOf2, kCatFirstOf2},
      {&kUtf8FirstOf3, kCatFirstOf3},
      {&kUtf8FirstOf4, kCatFirstOf4},
      {&kUtf8Continuation, kCatContinuation},
      {&kUtf8ContinuationStrict, kCatContinuationStrict},
  };
  // Starts empty, so a character outside every set gets 0 and can match only through listed
  // characters or Special tests.
  uint32_t out = 0;
  for (const auto& [ranges, bit] : table)
    for (const Range& r : *ranges)
      if (c >= r.lo && c <= r.hi) {
        // One hit decides membership in this set, so the inner loop stops and the next set is
        // tried.
        out |= bit;
        break;
      }
  return out;
}

// Character tests that categories cannot express: ASCII-only letter checks, and Unicode-aware
// word, space and any-character tests.
enum class Special { None, Space, Word, AsciiLetter, AsciiLower, NotAsciiLetter, AsciiLetterOrSpace, Any };

// Adds the separators 1C–1F to ICU's Unicode white-space test.
bool is_python_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F); }

// The ASCII tests look at a–z and A–Z only, so an accented letter counts as NotAsciiLetter.
bool special_matches(Special s, char32_t c) {
  const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
  switch (s) {
    case Special::None: return false;
    case Special::Space: return is_python_space(c);
    // Word means an underscore or any character whose general category is a letter or a number.
    case Special::Word: {
      if (c == '_') return true;
      const int8_t type = u_charType(static_cast<UChar32>(c));
      // U_MASK turns the general category into a single bit, which is tested against the combined
      // letter and number masks.
      return (static_cast<uint32_t>(U_GC_L_MASK | U_GC_N_MASK) & U_MASK(type)) != 0;
    }
    case Special::AsciiLetter: return lower || upper;
    case Special::AsciiLower: return lower;
    case Special::NotAsciiLetter: return !(lower || upper);
    case Special::AsciiLetterOrSpace: return lower || upper || c == ' ';
    // Any character except a newline.
    case Special::Any: return c != '\n';
  }
  return false;
}

// One position of a pattern: a union of categories, listed characters and
// one character class; `optional` for a `?`.
struct Atom {
  // Bits from Category; the atom accepts a character that has any one of them.
  uint32_t cats = 0;
  // Extra characters accepted one by one. The views point into string literals, so they stay valid
  // as long as the static patterns do.
  std::u32string_view chars;
  // An additional test from special_matches; None adds nothing.
  Special special = Special::None;
  // An optional atom may also match nothing; match_from then tries the rest of the pattern at the
  // same position.
  bool optional = false;
  // c_cats is the precomputed categories(c). The three tests are alternatives: a shared category,
  // a listed character, or the special test.
  bool matches(char32_t c, uint32_t c_cats) const {
    return (cats & c_cats) || chars.find(c) != std::u32string_view::npos || special_matches(special, c);
  }
};
// A sequence of atoms that must match consecutive characters.
struct Pattern {
  std::vector<Atom> atoms;
  // Set only for the pattern that must match at the very start of the text; is_bad tries it at
  // position 0 alone.
  bool at_start = false;
};

// Shorthand builders that keep the pattern table readable. Each leaves the fields it does not set
// at their defaults.
Atom cat(uint32_t cats, std::u32string_view chars = {}) { return Atom{cats, chars}; }
Atom chars(std::u32string_view c) { return Atom{0, c}; }
// The only builder that can make an atom optional.
Atom special(Special s, bool optional = false) { return Atom{0, {}, s, optional}; }

// Unlikely juxtapositions: each pattern is a sequence far more often made by
// decoding UTF-8 with the wrong code page than written on purpose.
const std::vector<Pattern>& badness_patterns() {
  // One- to three-letter aliases for the Category bits, used only in the table below.
  constexpr uint32_t la = kCatLowerAccented, ua = kCatUpperAccented, box = kCatBox, sp = kCatStart, ep = kCatEnd,
                     cur = kCatCurrency, num = kCatNumeric, law = kCatLaw, bad = kCatBad, c1 = kCatC1,
                     lc = kCatLowerCommon, uc = kCatUpperCommon, common = kCatCommon, kao = kCatKaomoji;
  // Built on first use and kept for the life of the program. The order only affects which pattern
  // is found first, because any match makes the text bad.
  static const std::vector<Pattern> patterns = {
      {{cat(c1)}},
      {{cat(bad | la | ua | box | sp | ep | cur | num | law), cat(bad)}},
      {{special(Special::AsciiLetter), cat(lc | uc), cat(bad)}},
      {{cat(bad), cat(la | ua | box | sp | ep | cur | num | law)}},
      {{cat(la | lc | box | ep | cur | num), cat(ua)}},
      {{cat(box | ep | cur | num), cat(la)}},
      {{cat(la | box | ep), cat(cur)}},
      {{special(Special::Space), cat(ua), cat(cur)}},
      {{cat(ua | box), cat(num | law)}},
      {{cat(la | ua | box | cur | ep), cat(sp), cat(num)}},
      {{cat(la | ua | cur | num | box | law), cat(ep), cat(sp)}},
      {{cat(cur | num | box), cat(sp)}},
      {{special(Special::AsciiLower), cat(ua), cat(sp | cur)}},
      {{cat(box), cat(kao)}},
      {{cat(la | ua | cur | num | sp | ep | law), cat(box)}},
      {{cat(box), cat(ep)}},
      {{cat(la | ua), cat(sp | ep), special(Special::Word)}},
      // The ligature œ when not followed by an unaccented Latin letter.
      {{chars(U"Œœ"), special(Special::NotAsciiLetter)}},
      // Degree signs after capital letters.
      {{cat(ua), chars(U"°")}},
      // Two-character Windows-1252 mojibake the rules above miss.
      {{chars(U"ÂÃÎÐ"), cat(sp | ep, U"€œŠš¢£Ÿž\u00a0\u00ad®©°·»–—´")}},
      {{chars(U"×"), chars(U"²³")}},
      // Windows-1252 mojibake of Arabic needs the common characters, so four
      // characters must match.
      {{chars(U"ØÙ"), cat(common | cur | bad | num | sp, U"ŸŠ®°µ»"), chars(U"ØÙ"),
        cat(common | cur | bad | num | sp, U"ŸŠ®°µ»")}},
      // Starts of three-character sequences of some South Asian alphabets.
      {{chars(U"à"), chars(U"²µ¹¼½¾")}},
      // MacRoman.
      {{chars(U"√"), chars(U"±∂†≠®™´≤≥¥µø")}},
      {{chars(U"≈"), chars(U"°¢")}},
      {{chars(U"‚"), chars(U"Ä"), chars(U"ìîïòôúùû†°¢π")}},
      {{chars(U"‚"), chars(U"âó"), chars(U"àä°ê")}},
      // Windows-1251 mojibake of the U+2000 range, of Latin-1 and of Cyrillic.
      {{chars(U"в"), chars(U"Ђ")}},
      {{chars(U"ВГРС"), cat(c1 | bad | sp | ep | cur, U"°µ"), chars(U"ВГРС")}},
      {{chars(U"Г"), chars(U"ў"), chars(U"В"), chars(U"Ђ"), chars(U"В"), special(Special::Any),
        special(Special::AsciiLetterOrSpace)}},
      // Windows-1252 encodings of 'à' and 'á', and of the no-break space itself.
      {{chars(U"Ã"), chars(U"\u00a0¡")}},
      {{special(Special::AsciiLower), special(Special::Space, true), chars(U"ÃÂ"), chars(U" ")}},
      {{chars(U"ÃÂ"), chars(U" ")}, true},
      // Â standing for nothing before a common character.
      {{cat(ep, U"abcdefghijklmnopqrstuvwxyz.,?!"), chars(U"Â"), cat(sp | ep, U" ")}},
      // Windows-1253: the U+2000 range, Latin-1 and Greek.
      {{chars(U"β"), chars(U"€"), chars(U"™\u00a0Ά\u00ad®°")}},
      {{chars(U"ΒΓΞΟ"), cat(c1 | bad | sp | ep | cur, U"°"), chars(U"ΒΓΞΟ")}},
      // Windows-1257: the U+2000 range.
      {{chars(U"ā"), chars(U"€")}},
  };
  // Returned by reference, so matching never copies the table.
  return patterns;
}

// Backtracking match of atoms k onward against text from position i. An atom either consumes t[i]
// and the rest must match after it, or, if optional, is skipped. Example: for "aÃ " against
// AsciiLower, optional Space, ÃÂ, space, the optional Space fails on 'Ã', so it is skipped and 'Ã'
// and ' ' match the last two atoms.
bool match_from(const Pattern& p, std::size_t k, const Text& t, const std::vector<uint32_t>& cats, std::size_t i) {
  // All atoms are used up. Whatever text follows does not matter, because a pattern only has to
  // occur, not to fill the text.
  if (k == p.atoms.size()) return true;
  const Atom& a = p.atoms[k];
  // Past the end of the text the consuming branch fails, but an optional atom can still be skipped
  // on the next line.
  if (i < t.size() && a.matches(t[i], cats[i]) && match_from(p, k + 1, t, cats, i + 1)) return true;
  return a.optional && match_from(p, k + 1, t, cats, i);
}

// True as soon as any pattern matches at any position. The work grows with text length times the
// number of patterns; the backtracking is short because no pattern is longer than seven atoms.
bool is_bad(const Text& t) {
  // Categories are computed once per character up front, instead of once per pattern and position.
  std::vector<uint32_t> cats(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) cats[i] = categories(t[i]);
  for (std::size_t i = 0; i < t.size(); ++i)
    for (const Pattern& p : badness_patterns())
      if ((!p.at_start || i == 0) && match_from(p, 0, t, cats, i)) return true;
  return false;
}

// Single-byte code pages whose decoding of UTF-8 gives mojibake, in the
// order they are tried; "sloppy" ones pass undefined bytes through as the
// Latin-1 character and stand byte 1A for U+FFFD.
struct CodePage {
  // Also read by is_sloppy through its prefix and by page_named for lookups.
  const char* name;
  // What byte 1A decodes to in this page. encode maps this character back to byte 1A.
  char32_t byte_1a;
  // The decoded character for each byte 80–FF, indexed by byte minus 80. Bytes below 80 decode as
  // ASCII.
  std::array<char32_t, 128> high;  // bytes 0x80–0xFF
};

// The order here is the order fix_encoding_step tries the pages, and the first page whose bytes
// decode as UTF-8 wins. byte_of also indexes its tables by position in this vector.
const std::vector<CodePage>& code_pages() {
  static const std::vector<CodePage> pages = {
    {"latin-1", 0x001A,
      {0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087, 0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x008D,
       0x008E, 0x008F, 0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097, 0x0098, 0x0099, 0x009A, 0x009B,
       0x009C, 0x009D, 0x009E, 0x009F, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9,
       0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
       0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5,
       0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3,
       0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1,
       0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
       0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD,
       0x00FE, 0x00FF}},
    {"sloppy-windows-1252", 0xFFFD,
      {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D,
       0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A,
       0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9,
       0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
       0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5,
       0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3,
       0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1,
       0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
       0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD,
       0x00FE, 0x00FF}},
    {"sloppy-windows-1251", 0xFFFD,
      {0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C,
       0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122, 0x0459, 0x203A,
       0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9,
       0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
       0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415,
       0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
       0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431,
       0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
       0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D,
       0x044E, 0x044F}},
    {"sloppy-windows-1250", 0xFFFD,
      {0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164,
       0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122, 0x0161, 0x203A,
       0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9,
       0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
       0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139,
       0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
       0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1,
       0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
       0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD,
       0x0163, 0x02D9}},
    {"sloppy-windows-1253", 0xFFFD,
      {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x008A, 0x2039, 0x008C, 0x008D,
       0x008E, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122, 0x009A, 0x203A,
       0x009C, 0x009D, 0x009E, 0x009F, 0x00A0, 0x0385, 0x0386, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9,
       0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x2015, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x0384, 0x00B5, 0x00B6, 0x00B7,
       0x0388, 0x0389, 0x038A, 0x00BB, 0x038C, 0x00BD, 0x038E, 0x038F, 0x0390, 0x0391, 0x0392, 0x0393, 0x0394, 0x0395,
       0x0396, 0x0397, 0x0398, 0x0399, 0x039A, 0x039B, 0x039C, 0x039D, 0x039E, 0x039F, 0x03A0, 0x03A1, 0x00D2, 0x03A3,
       0x03A4, 0x03A5, 0x03A6, 0x03A7, 0x03A8, 0x03A9, 0x03AA, 0x03AB, 0x03AC, 0x03AD, 0x03AE, 0x03AF, 0x03B0, 0x03B1,
       0x03B2, 0x03B3, 0x03B4, 0x03B5, 0x03B6, 0x03B7, 0x03B8, 0x03B9, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BE, 0x03BF,
       0x03C0, 0x03C1, 0x03C2, 0x03C3, 0x03C4, 0x03C5, 0x03C6, 0x03C7, 0x03C8, 0x03C9, 0x03CA, 0x03CB, 0x03CC, 0x03CD,
       0x03CE, 0x00FF}},
    {"sloppy-windows-1254", 0xFFFD,
      {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D,
       0x008E, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A,
       0x0153, 0x009D, 0x009E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9,
       0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
       0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5,
       0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x011E, 0x00D1, 0x00D2, 0x00D3,
       0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0130, 0x015E, 0x00DF, 0x00E0, 0x00E1,
       0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
       0x011F, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0131,
       0x015F, 0x00FF}},
    {"sloppy-windows-1257", 0xFFFD,
      {0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x008A, 0x2039, 0x008C, 0x00A8,
       0x02C7, 0x00B8, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122, 0x009A, 0x203A,
       0x009C, 0x00AF, 0x02DB, 0x009F, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00D8, 0x00A9,
       0x0156, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00C6, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
       0x00F8, 0x00B9, 0x0157, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00E6, 0x0104, 0x012E, 0x0100, 0x0106, 0x00C4, 0x00C5,
       0x0118, 0x0112, 0x010C, 0x00C9, 0x0179, 0x0116, 0x0122, 0x0136, 0x012A, 0x013B, 0x0160, 0x0143, 0x0145, 0x00D3,
       0x014C, 0x00D5, 0x00D6, 0x00D7, 0x0172, 0x0141, 0x015A, 0x016A, 0x00DC, 0x017B, 0x017D, 0x00DF, 0x0105, 0x012F,
       0x0101, 0x0107, 0x00E4, 0x00E5, 0x0119, 0x0113, 0x010D, 0x00E9, 0x017A, 0x0117, 0x0123, 0x0137, 0x012B, 0x013C,
       0x0161, 0x0144, 0x0146, 0x00F3, 0x014D, 0x00F5, 0x00F6, 0x00F7, 0x0173, 0x0142, 0x015B, 0x016B, 0x00FC, 0x017C,
       0x017E, 0x02D9}},
    {"iso-8859-2", 0x001A,
      {0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087, 0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x008D,
       0x008E, 0x008F, 0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097, 0x0098, 0x0099, 0x009A, 0x009B,
       0x009C, 0x009D, 0x009E, 0x009F, 0x00A0, 0x0104, 0x02D8, 0x0141, 0x00A4, 0x013D, 0x015A, 0x00A7, 0x00A8, 0x0160,
       0x015E, 0x0164, 0x0179, 0x00AD, 0x017D, 0x017B, 0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7,
       0x00B8, 0x0161, 0x015F, 0x0165, 0x017A, 0x02DD, 0x017E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139,
       0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
       0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1,
       0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
       0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD,
       0x0163, 0x02D9}},
    {"macroman", 0x001A,
      {0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7,
       0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5,
       0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9,
       0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
       0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248,
       0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
       0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7,
       0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
       0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD,
       0x02DB, 0x02C7}},
    {"cp437", 0x001A,
      {0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
       0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
       0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
       0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
       0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
       0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
       0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
       0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
       0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
       0x25A0, 0x00A0}},
  };
  // A static vector, so the element addresses byte_of relies on never change after the first call.
  return pages;
}

// True when the name starts with "sloppy"; rfind at position 0 tests the prefix only.
bool is_sloppy(const CodePage& page) { return std::string_view(page.name).rfind("sloppy", 0) == 0; }

// The page's upper half by character, for encoding.
const std::vector<std::pair<char32_t, uint8_t>>& byte_of(const CodePage& page) {
  // All tables are built once, on first use, by an immediately invoked lambda.
  static const auto tables = [] {
    std::vector<std::vector<std::pair<char32_t, uint8_t>>> out;
    for (const CodePage& p : code_pages()) {
      std::vector<std::pair<char32_t, uint8_t>> t;
      // For b = 5 the pair is (high[5], byte 85), because the table starts at byte 80.
      for (int b = 0; b < 128; ++b) t.emplace_back(p.high[static_cast<std::size_t>(b)], static_cast<uint8_t>(0x80 + b));
      // Sorting orders by character first, which is the order the lower_bound in encode expects.
      std::sort(t.begin(), t.end());
      out.push_back(std::move(t));
    }
    return out;
  }();
  // The pointer difference is the page's index, and that index is also its table's position in
  // tables.
  return tables[static_cast<std::size_t>(&page - code_pages().data())];
}

// The bytes the text came from in this code page, if it can have.
std::optional<Bytes> encode(const Text& t, const CodePage& page) {
  Bytes out;
  // At most one byte per character, so this reservation is never too small.
  out.reserve(t.size());
  for (char32_t c : t) {
    // 1A is kept out of the ASCII path so that it goes through the byte_1a test. A sloppy page,
    // whose byte_1a is U+FFFD, therefore cannot encode a literal 1A.
    if (c < 0x80 && c != 0x1A) {
      out += static_cast<char>(c);
      continue;
    }
    if (c == page.byte_1a) {
      out += '\x1a';
      continue;
    }
    const auto& bytes = byte_of(page);
    // Searching with byte 0 finds the first pair whose character is c, if there is one.
    const auto it = std::lower_bound(bytes.begin(), bytes.end(), std::make_pair(c, uint8_t{0}));
    // The character is not in this page's upper half, so the page cannot have produced the text.
    if (it == bytes.end() || it->first != c) return std::nullopt;
    out += static_cast<char>(it->second);
  }
  return out;
}

// Linear search by exact name. An unknown name yields the first page, latin-1; every call shown
// passes a literal name that is present.
const CodePage& page_named(std::string_view name) {
  for (const CodePage& p : code_pages())
    if (name == p.name) return p;
  return code_pages().front();
}

// Byte patterns: each position a set of bytes.
using ByteSet = std::bitset<256>;
// Sets every byte in each inclusive range. For example, {{0x80, 0x84}, {0x86, 0x9F}} sets 5 + 26 =
// 31 bits.
ByteSet bytes_of(std::initializer_list<std::pair<int, int>> ranges) {
  ByteSet s;
  for (auto [lo, hi] : ranges)
    for (int b = lo; b <= hi; ++b) s.set(static_cast<std::size_t>(b));
  return s;
}
using BytePattern = std::vector<ByteSet>;

// Returns the length of the first pattern, in list order, that matches at byte i, or 0 if none
// does. An earlier pattern wins even when a later one would match more bytes.
std::size_t match_bytes(const std::vector<BytePattern>& patterns, const Bytes& b, std::size_t i) {
  for (const BytePattern& p : patterns) {
    // A pattern that would run past the end cannot match here.
    if (i + p.size() > b.size()) continue;
    std::size_t k = 0;
    while (k < p.size() && p[k].test(static_cast<unsigned char>(b[i + k]))) ++k;
    // Every position accepted its byte, so the whole pattern matched.
    if (k == p.size()) return p.size();
  }
  return 0;
}

// UTF-8 sequences whose byte A0 became a space.
const std::vector<BytePattern>& altered_utf8() {
  // cont_not_a0 is every continuation byte except 85 and A0, so the neighbour of the space cannot
  // itself be one of those.
  static const ByteSet sp = bytes_of({{0x20, 0x20}}), cont = bytes_of({{0x80, 0xBF}}),
                       cont_not_a0 = bytes_of({{0x80, 0x84}, {0x86, 0x9F}, {0xA1, 0xBF}});
  // There is one pattern per place the space can fall in a three- or four-byte sequence, and one
  // for two-byte sequences.
  static const std::vector<BytePattern> p = {
      {bytes_of({{0xC2, 0xC3}, {0xC5, 0xC5}, {0xCE, 0xCE}, {0xD0, 0xD0}, {0xD9, 0xD9}}), sp},
      {bytes_of({{0xE2, 0xE3}}), sp, cont_not_a0},
      {bytes_of({{0xE0, 0xE3}}), cont_not_a0, sp},
      {bytes_of({{0xF0, 0xF0}}), sp, cont, cont},
      {bytes_of({{0xF0, 0xF0}}), cont, sp, cont},
      {bytes_of({{0xF0, 0xF0}}), cont, cont, sp},
  };
  return p;
}

// True when some altered pattern matches at any byte position.
bool contains(const std::vector<BytePattern>& patterns, const Bytes& b) {
  for (std::size_t i = 0; i < b.size(); ++i)
    if (match_bytes(patterns, b, i)) return true;
  return false;
}

// Works in two passes. The first inserts an A0 after each C3 byte that a space follows, keeping
// the space itself, unless the text after the space starts one of the listed exceptions. The
// second turns the space inside any altered_utf8 match into A0. Example: bytes E2 20 93 match the
// second pattern and become E2 A0 93.
Bytes restore_byte_a0(const Bytes& in) {
  // "Ã " before a word is almost always "à " whose no-break space was
  // flattened, except in the Portuguese contractions listed.
  Bytes b;
  for (std::size_t i = 0; i < in.size(); ++i) {
    b += in[i];
    // Only a C3 byte directly followed by a space triggers the insertion.
    if (in[i] == '\xc3' && i + 1 < in.size() && in[i + 1] == ' ') {
      const std::string_view rest = std::string_view(in).substr(i + 2);
      bool excepted = false;
      // A second space, or one of these word beginnings, after "C3 20" keeps the bytes as they
      // are.
      for (std::string_view e : {" ", "quele", "quela", "quilo", "s "})
        if (rest.substr(0, e.size()) == e) excepted = true;
      // The space stays after the inserted A0, so "C3 20 x" becomes "C3 A0 20 x".
      if (!excepted) b += '\xa0';
    }
  }
  Bytes out;
  // Scans the result of the first pass. After an insertion, C3 is followed by A0 rather than by a
  // space, so the two-byte pattern cannot match it a second time.
  for (std::size_t i = 0; i < b.size();) {
    const std::size_t n = match_bytes(altered_utf8(), b, i);
    if (!n) {
      out += b[i++];
      continue;
    }
    // Only the space inside the matched span changes; every other byte is copied as is.
    for (std::size_t k = 0; k < n; ++k) out += b[i + k] == ' ' ? '\xa0' : b[i + k];
    i += n;
  }
  return out;
}

// UTF-8 sequences of which a sloppy code page lost a byte (1A) become U+FFFD.
Bytes replace_lossy_sequences(const Bytes& b) {
  static const ByteSet sub = bytes_of({{0x1A, 0x1A}}), sub_q = bytes_of({{0x1A, 0x1A}, {'?', '?'}}),
                       sub_cont = bytes_of({{0x1A, 0x1A}, {0x80, 0xBF}}),
                       sub_q_cont = bytes_of({{0x1A, 0x1A}, {'?', '?'}, {0x80, 0xBF}}), ed = bytes_of({{0xED, 0xED}}),
                       high = bytes_of({{0xA0, 0xAF}}), low = bytes_of({{0xB0, 0xBF}}),
                       lead3 = bytes_of({{0xE0, 0xEF}}), lead4 = bytes_of({{0xF0, 0xF4}});
  // The longer shapes come before the lone {sub}, so a broken sequence collapses into one U+FFFD
  // instead of leaving its lead byte behind. The ed patterns cover six-byte surrogate pairs in
  // which one byte was lost.
  static const std::vector<BytePattern> p = {
      {bytes_of({{0xC2, 0xDF}}), sub},
      {bytes_of({{0xC2, 0xC3}}), bytes_of({{'?', '?'}})},
      {ed, high, sub_q, ed, low, sub_q_cont},
      {ed, high, sub_q_cont, ed, low, sub_q},
      {lead3, sub_q, sub_cont},
      {lead3, sub_cont, sub_q},
      {lead4, sub_q, sub_cont, sub_cont},
      {lead4, sub_cont, sub_q, sub_cont},
      {lead4, sub_cont, sub_cont, sub_q},
      {sub},
  };
  // The output can be shorter than the input, because a whole matched sequence becomes three
  // bytes.
  Bytes out;
  for (std::size_t i = 0; i < b.size();) {
    const std::size_t n = match_bytes(p, b, i);
    if (!n) {
      out += b[i++];
      continue;
    }
    // These are the UTF-8 bytes of U+FFFD.
    out += "\xef\xbf\xbd";
    i += n;
  }
  return out;
}

// Strict UTF-8; with `variants` also CESU-8 surrogate pairs and Java's
// two-byte null. Absent when the bytes are not such.
std::optional<Text> decode_utf8(const Bytes& s, bool variants) {
  Text out;
  // Reads bytes as unsigned values, so the comparisons with 80 and above work whatever the sign of
  // char.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // A continuation byte is 10xxxxxx. The bound check makes a sequence cut short at the end of the
  // text count as invalid.
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      out += c;
      ++i;
    } else if (variants && c == 0xC0 && i + 1 < s.size() && b(i + 1) == 0x80) {
      out += U'\0';
      i += 2;
    } else if (variants && c == 0xED && i + 5 < s.size() && b(i + 1) >= 0xA0 && b(i + 1) <= 0xAF && cont(i + 2) &&
               b(i + 3) == 0xED && b(i + 4) >= 0xB0 && b(i + 4) <= 0xBF && cont(i + 5)) {
      // Rebuilds the code point from the two surrogates. Example: ED A0 BD ED B8 80 gives 0 + (3D
      // << 10) + (8 << 6) + 0 + 10000 = 1F600.
      out += static_cast<char32_t>(((b(i + 1) & 0x0F) << 16) + ((b(i + 2) & 0x3F) << 10) + ((b(i + 4) & 0x0F) << 6) +
                                   (b(i + 5) & 0x3F) + 0x10000);
      i += 6;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      // Five bits from the lead and six from the continuation. Example: C3 A9 gives (3 << 6) | 29
      // = E9.
      out += static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F));
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      // Example: E2 82 AC gives (2 << 12) | (2 << 6) | 2C = 20AC.
      const char32_t v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      // An overlong form (below 800) or a lone surrogate makes the text invalid; a surrogate pair
      // is decoded only by the variants branch above.
      if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      out += v;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      const char32_t v =
          ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
      // Below 10000 is overlong; above 10FFFF is beyond Unicode, which the lead byte F4 can still
      // reach.
      if (v < 0x10000 || v > 0x10FFFF) return std::nullopt;
      out += v;
      i += 4;
    } else {
      // Any other lead byte (80–C1, F5–FF), or a lead with too few continuation bytes, rejects the
      // whole text.
      return std::nullopt;
    }
  }
  // Reached only when every byte belonged to a valid sequence.
  return out;
}

// Declared ahead because decode_inconsistent_utf8 hands bad runs back to fix_encoding, which
// reaches it again through fix_encoding_step.
Text fix_encoding(Text t);

// Runs of characters that read like UTF-8 decoded one byte at a time, not
// inside a longer garble; each run that is bad on its own is decoded alone.
Text decode_inconsistent_utf8(const Text& t) {
  std::vector<uint32_t> cats(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) cats[i] = categories(t[i]);
  // unit(j) is 2, 3 or 4 when character j has the matching first-of category and the next one to
  // three characters all carry the continuation bit, and 0 otherwise.
  auto unit = [&](std::size_t j) -> std::size_t {
    const auto cont = [&](std::size_t k, std::size_t n) {
      for (std::size_t m = 0; m < n; ++m)
        if (k + m >= t.size() || !(cats[k + m] & kCatContinuation)) return false;
      return true;
    };
    if (j >= t.size()) return 0;
    if ((cats[j] & kCatFirstOf2) && cont(j + 1, 1)) return 2;
    if ((cats[j] & kCatFirstOf3) && cont(j + 1, 2)) return 3;
    if ((cats[j] & kCatFirstOf4) && cont(j + 1, 3)) return 4;
    return 0;
  };
  Text out;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t end = i;
    // A run may start only at the beginning of the text or after a character that is not a strict
    // continuation, so it never begins inside a sequence that belongs to an earlier garble.
    if (i == 0 || !(cats[i - 1] & kCatContinuationStrict))
      while (const std::size_t n = unit(end)) end += n;
    // No unit starts here, so one character is copied and the scan moves on.
    if (end == i) {
      out += t[i++];
      continue;
    }
    const Text run = t.substr(i, end - i);
    // Only a run shorter than the whole text is passed to fix_encoding. A run covering everything
    // would lead fix_encoding back here with the same text. A run that is not bad by itself is
    // kept unchanged.
    out += run.size() < t.size() && is_bad(run) ? fix_encoding(run) : run;
    i = end;
  }
  return out;
}

// Checks for the C1 block 80–9F, the same range as kC1.
bool any_c1(const Text& t) {
  return std::any_of(t.begin(), t.end(), [](char32_t c) { return c >= 0x80 && c <= 0x9F; });
}

// Maps each C1 control through the Windows-1252 table. Bytes that page leaves undefined map to the
// same C1 character, so those stay unchanged.
Text fix_c1_controls(Text t) {
  const CodePage& cp1252 = page_named("sloppy-windows-1252");
  for (char32_t& c : t)
    if (c >= 0x80 && c <= 0x9F) c = cp1252.high[c - 0x80];
  return t;
}

// Tries one repair and returns the first change it finds, in this order: re-encoding through each
// code page, repairing inconsistent runs, reading Latin-1 text as Windows-1252, and mapping C1
// controls. It returns t itself when nothing applies, which ends the loop in fix_encoding.
Text fix_encoding_step(const Text& t) {
  // Empty text, pure ASCII and text without any badness pattern are returned unchanged;
  // re-encoding them could only damage them.
  if (t.empty() || std::all_of(t.begin(), t.end(), [](char32_t c) { return c < 0x80; }) || !is_bad(t)) return t;
  bool latin1 = false;
  for (const CodePage& page : code_pages()) {
    std::optional<Bytes> bytes = encode(t, page);
    // This page lacks some character of the text, so it cannot be the page that garbled it.
    if (!bytes) continue;
    // Remembered for the Windows-1252 reading further down, which applies only to text that
    // latin-1 could encode.
    if (std::string_view(page.name) == "latin-1") latin1 = true;
    // In MacRoman an en dash and a space would look the same.
    if (std::string_view(page.name) != "macroman" && contains(altered_utf8(), *bytes))
      bytes = restore_byte_a0(*bytes);
    // Only sloppy pages stand byte 1A for a lost byte, so only their bytes get lossy sequences
    // replaced.
    if (is_sloppy(page)) bytes = replace_lossy_sequences(*bytes);
    // The CESU-8 and two-byte null forms need an ED or C0 byte, so variants are allowed only when
    // one is present.
    const bool variants = bytes->find('\xed') != Bytes::npos || bytes->find('\xc0') != Bytes::npos;
    // The first page whose bytes form valid UTF-8 wins, which makes the order in code_pages decide
    // between pages that would both decode.
    if (auto fixed = decode_utf8(*bytes, variants)) return *fixed;
  }
  {
    // Reached only when no page turned the whole text into valid UTF-8.
    Text fixed = decode_inconsistent_utf8(t);
    if (fixed != t) return fixed;
  }
  // Latin-1 with C1 controls in it was meant as Windows-1252, when every
  // byte is defined there.
  if (latin1) {
    // Each character is below 100 here, since latin-1 encoded the text, so every character fits in
    // one byte.
    Bytes bytes;
    for (char32_t c : t) bytes += static_cast<char>(c);
    Text fixed;
    bool defined = true;
    for (unsigned char b : bytes) {
      // These five bytes have no character in Windows-1252. If any of them appears, this reading
      // is dropped.
      if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) defined = false;
      fixed += b >= 0x80 ? page_named("sloppy-windows-1252").high[b - 0x80] : b;
    }
    // Returns only when every byte is defined and something changed, which requires at least one
    // byte in 80–9F.
    if (defined && fixed != t) return fixed;
  }
  // Last resort: C1 controls are mapped even though some bytes are undefined; those stay as they
  // are.
  if (any_c1(t)) return fix_c1_controls(t);
  return t;
}

// Each round decodes one layer; texts garbled more than a few times over
// are not worth more rounds than these.
constexpr int kMaxRounds = 64;

// Applies fix_encoding_step until it returns its input or kMaxRounds is reached. Text garbled
// twice takes two changing rounds and a third that changes nothing.
Text fix_encoding(Text t) {
  for (int round = 0; round < kMaxRounds; ++round) {
    Text next = fix_encoding_step(t);
    if (next == t) break;
    t = std::move(next);
  }
  return t;
}

// HTML 4's named entities, with all-capital forms of the lower-case ones
// that only the repair reads (a database that upper-cased its text keeps
// "P&EACUTE;REZ"), and the names HTML still reads without a semicolon.
constexpr unsigned kHtml5 = 1, kUpperOnly = 2, kBare = 4;
// One character, or two when second is nonzero; flags say which readers accept the name.
struct Entity {
  const char* name;
  char32_t first, second;
  unsigned flags;
};
// find_entity scans this array in order and compares exact names under a flag mask. A kHtml5 name
// is read everywhere with a semicolon; kBare marks the names html_unescape also reads without one;
// kUpperOnly names are read only by unescape_html.
const Entity kEntities[] = {
    {"AACUTE", 0xC1, 0x0, kUpperOnly}, {"ACIRC", 0xC2, 0x0, kUpperOnly}, {"ACUTE", 0xB4, 0x0, kUpperOnly},
    {"AELIG", 0xC6, 0x0, kUpperOnly}, {"AElig", 0xC6, 0x0, kHtml5 | kBare}, {"AGRAVE", 0xC0, 0x0, kUpperOnly},
    {"ALEFSYM", 0x2135, 0x0, kUpperOnly}, {"ALPHA", 0x391, 0x0, kUpperOnly}, {"AMP", 0x26, 0x0, kHtml5 | kBare},
    {"AND", 0x2227, 0x0, kUpperOnly}, {"ANG", 0x2220, 0x0, kUpperOnly}, {"ARING", 0xC5, 0x0, kUpperOnly},
    {"ASYMP", 0x2248, 0x0, kUpperOnly}, {"ATILDE", 0xC3, 0x0, kUpperOnly}, {"AUML", 0xC4, 0x0, kUpperOnly},
    {"Aacute", 0xC1, 0x0, kHtml5 | kBare}, {"Acirc", 0xC2, 0x0, kHtml5 | kBare},
    {"Agrave", 0xC0, 0x0, kHtml5 | kBare}, {"Alpha", 0x391, 0x0, kHtml5}, {"Aring", 0xC5, 0x0, kHtml5 | kBare},
    {"Atilde", 0xC3, 0x0, kHtml5 | kBare}, {"Auml", 0xC4, 0x0, kHtml5 | kBare}, {"BDQUO", 0x201E, 0x0, kUpperOnly},
    {"BETA", 0x392, 0x0, kUpperOnly}, {"BRVBAR", 0xA6, 0x0, kUpperOnly}, {"BULL", 0x2022, 0x0, kUpperOnly},
    {"Beta", 0x392, 0x0, kHtml5}, {"CAP", 0x2229, 0x0, kUpperOnly}, {"CCEDIL", 0xC7, 0x0, kUpperOnly},
    {"CEDIL", 0xB8, 0x0, kUpperOnly}, {"CENT", 0xA2, 0x0, kUpperOnly}, {"CHI", 0x3A7, 0x0, kUpperOnly},
    {"CIRC", 0x2C6, 0x0, kUpperOnly}, {"CLUBS", 0x2663, 0x0, kUpperOnly}, {"CONG", 0x2245, 0x0, kUpperOnly},
    {"COPY", 0xA9, 0x0, kHtml5 | kBare}, {"CRARR", 0x21B5, 0x0, kUpperOnly}, {"CUP", 0x222A, 0x0, kUpperOnly},
    {"CURREN", 0xA4, 0x0, kUpperOnly}, {"Ccedil", 0xC7, 0x0, kHtml5 | kBare}, {"Chi", 0x3A7, 0x0, kHtml5},
    {"DAGGER", 0x2020, 0x0, kUpperOnly}, {"DARR", 0x2193, 0x0, kUpperOnly}, {"DEG", 0xB0, 0x0, kUpperOnly},
    {"DELTA", 0x394, 0x0, kUpperOnly}, {"DIAMS", 0x2666, 0x0, kUpperOnly}, {"DIVIDE", 0xF7, 0x0, kUpperOnly},
    {"Dagger", 0x2021, 0x0, kHtml5}, {"Delta", 0x394, 0x0, kHtml5}, {"EACUTE", 0xC9, 0x0, kUpperOnly},
    {"ECIRC", 0xCA, 0x0, kUpperOnly}, {"EGRAVE", 0xC8, 0x0, kUpperOnly}, {"EMPTY", 0x2205, 0x0, kUpperOnly},
    {"EMSP", 0x2003, 0x0, kUpperOnly}, {"ENSP", 0x2002, 0x0, kUpperOnly}, {"EPSILON", 0x395, 0x0, kUpperOnly},
    {"EQUIV", 0x2261, 0x0, kUpperOnly}, {"ETA", 0x397, 0x0, kUpperOnly}, {"ETH", 0xD0, 0x0, kHtml5 | kBare},
    {"EUML", 0xCB, 0x0, kUpperOnly}, {"EURO", 0x20AC, 0x0, kUpperOnly}, {"EXIST", 0x2203, 0x0, kUpperOnly},
    {"Eacute", 0xC9, 0x0, kHtml5 | kBare}, {"Ecirc", 0xCA, 0x0, kHtml5 | kBare},
    {"Egrave", 0xC8, 0x0, kHtml5 | kBare}, {"Epsilon", 0x395, 0x0, kHtml5}, {"Eta", 0x397, 0x0, kHtml5},
    {"Euml", 0xCB, 0x0, kHtml5 | kBare}, {"FNOF", 0x191, 0x0, kUpperOnly}, {"FORALL", 0x2200, 0x0, kUpperOnly},
    {"FRAC12", 0xBD, 0x0, kUpperOnly}, {"FRAC14", 0xBC, 0x0, kUpperOnly}, {"FRAC34", 0xBE, 0x0, kUpperOnly},
    {"FRASL", 0x2044, 0x0, kUpperOnly}, {"GAMMA", 0x393, 0x0, kUpperOnly}, {"GE", 0x2265, 0x0, kUpperOnly},
    {"GT", 0x3E, 0x0, kHtml5 | kBare}, {"Gamma", 0x393, 0x0, kHtml5}, {"HARR", 0x2194, 0x0, kUpperOnly},
    {"HEARTS", 0x2665, 0x0, kUpperOnly}, {"HELLIP", 0x2026, 0x0, kUpperOnly}, {"IACUTE", 0xCD, 0x0, kUpperOnly},
    {"ICIRC", 0xCE, 0x0, kUpperOnly}, {"IEXCL", 0xA1, 0x0, kUpperOnly}, {"IGRAVE", 0xCC, 0x0, kUpperOnly},
    {"IMAGE", 0x2111, 0x0, kUpperOnly}, {"INFIN", 0x221E, 0x0, kUpperOnly}, {"INT", 0x222B, 0x0, kUpperOnly},
    {"IOTA", 0x399, 0x0, kUpperOnly}, {"IQUEST", 0xBF, 0x0, kUpperOnly}, {"ISIN", 0x2208, 0x0, kUpperOnly},
    {"IUML", 0xCF, 0x0, kUpperOnly}, {"Iacute", 0xCD, 0x0, kHtml5 | kBare}, {"Icirc", 0xCE, 0x0, kHtml5 | kBare},
    {"Igrave", 0xCC, 0x0, kHtml5 | kBare}, {"Iota", 0x399, 0x0, kHtml5}, {"Iuml", 0xCF, 0x0, kHtml5 | kBare},
    {"KAPPA", 0x39A, 0x0, kUpperOnly}, {"Kappa", 0x39A, 0x0, kHtml5}, {"LAMBDA", 0x39B, 0x0, kUpperOnly},
    {"LANG", 0x27E8, 0x0, kUpperOnly}, {"LAQUO", 0xAB, 0x0, kUpperOnly}, {"LARR", 0x2190, 0x0, kUpperOnly},
    {"LCEIL", 0x2308, 0x0, kUpperOnly}, {"LDQUO", 0x201C, 0x0, kUpperOnly}, {"LE", 0x2264, 0x0, kUpperOnly},
    {"LFLOOR", 0x230A, 0x0, kUpperOnly}, {"LOWAST", 0x2217, 0x0, kUpperOnly}, {"LOZ", 0x25CA, 0x0, kUpperOnly},
    {"LRM", 0x200E, 0x0, kUpperOnly}, {"LSAQUO", 0x2039, 0x0, kUpperOnly}, {"LSQUO", 0x2018, 0x0, kUpperOnly},
    {"LT", 0x3C, 0x0, kHtml5 | kBare}, {"Lambda", 0x39B, 0x0, kHtml5}, {"MACR", 0xAF, 0x0, kUpperOnly},
    {"MDASH", 0x2014, 0x0, kUpperOnly}, {"MICRO", 0x39C, 0x0, kUpperOnly}, {"MIDDOT", 0xB7, 0x0, kUpperOnly},
    {"MINUS", 0x2212, 0x0, kUpperOnly}, {"MU", 0x39C, 0x0, kUpperOnly}, {"Mu", 0x39C, 0x0, kHtml5},
    {"NABLA", 0x2207, 0x0, kUpperOnly}, {"NBSP", 0xA0, 0x0, kUpperOnly}, {"NDASH", 0x2013, 0x0, kUpperOnly},
    {"NE", 0x2260, 0x0, kUpperOnly}, {"NI", 0x220B, 0x0, kUpperOnly}, {"NOT", 0xAC, 0x0, kUpperOnly},
    {"NOTIN", 0x2209, 0x0, kUpperOnly}, {"NSUB", 0x2284, 0x0, kUpperOnly}, {"NTILDE", 0xD1, 0x0, kUpperOnly},
    {"NU", 0x39D, 0x0, kUpperOnly}, {"Ntilde", 0xD1, 0x0, kHtml5 | kBare}, {"Nu", 0x39D, 0x0, kHtml5},
    {"OACUTE", 0xD3, 0x0, kUpperOnly}, {"OCIRC", 0xD4, 0x0, kUpperOnly}, {"OELIG", 0x152, 0x0, kUpperOnly},
    {"OElig", 0x152, 0x0, kHtml5}, {"OGRAVE", 0xD2, 0x0, kUpperOnly}, {"OLINE", 0x203E, 0x0, kUpperOnly},
    {"OMEGA", 0x3A9, 0x0, kUpperOnly}, {"OMICRON", 0x39F, 0x0, kUpperOnly}, {"OPLUS", 0x2295, 0x0, kUpperOnly},
    {"OR", 0x2228, 0x0, kUpperOnly}, {"ORDF", 0xAA, 0x0, kUpperOnly}, {"ORDM", 0xBA, 0x0, kUpperOnly},
    {"OSLASH", 0xD8, 0x0, kUpperOnly}, {"OTILDE", 0xD5, 0x0, kUpperOnly}, {"OTIMES", 0x2297, 0x0, kUpperOnly},
    {"OUML", 0xD6, 0x0, kUpperOnly}, {"Oacute", 0xD3, 0x0, kHtml5 | kBare}, {"Ocirc", 0xD4, 0x0, kHtml5 | kBare},
    {"Ograve", 0xD2, 0x0, kHtml5 | kBare}, {"Omega", 0x3A9, 0x0, kHtml5}, {"Omicron", 0x39F, 0x0, kHtml5},
    {"Oslash", 0xD8, 0x0, kHtml5 | kBare}, {"Otilde", 0xD5, 0x0, kHtml5 | kBare},
    {"Ouml", 0xD6, 0x0, kHtml5 | kBare}, {"PARA", 0xB6, 0x0, kUpperOnly}, {"PART", 0x2202, 0x0, kUpperOnly},
    {"PERMIL", 0x2030, 0x0, kUpperOnly}, {"PERP", 0x22A5, 0x0, kUpperOnly}, {"PHI", 0x3A6, 0x0, kUpperOnly},
    {"PI", 0x3A0, 0x0, kUpperOnly}, {"PIV", 0x3A0, 0x0, kUpperOnly}, {"PLUSMN", 0xB1, 0x0, kUpperOnly},
    {"POUND", 0xA3, 0x0, kUpperOnly}, {"PRIME", 0x2032, 0x0, kUpperOnly}, {"PROD", 0x220F, 0x0, kUpperOnly},
    {"PROP", 0x221D, 0x0, kUpperOnly}, {"PSI", 0x3A8, 0x0, kUpperOnly}, {"Phi", 0x3A6, 0x0, kHtml5},
    {"Pi", 0x3A0, 0x0, kHtml5}, {"Prime", 0x2033, 0x0, kHtml5}, {"Psi", 0x3A8, 0x0, kHtml5},
    {"QUOT", 0x22, 0x0, kHtml5 | kBare}, {"RADIC", 0x221A, 0x0, kUpperOnly}, {"RANG", 0x27E9, 0x0, kUpperOnly},
    {"RAQUO", 0xBB, 0x0, kUpperOnly}, {"RARR", 0x2192, 0x0, kUpperOnly}, {"RCEIL", 0x2309, 0x0, kUpperOnly},
    {"RDQUO", 0x201D, 0x0, kUpperOnly}, {"REAL", 0x211C, 0x0, kUpperOnly}, {"REG", 0xAE, 0x0, kHtml5 | kBare},
    {"RFLOOR", 0x230B, 0x0, kUpperOnly}, {"RHO", 0x3A1, 0x0, kUpperOnly}, {"RLM", 0x200F, 0x0, kUpperOnly},
    {"RSAQUO", 0x203A, 0x0, kUpperOnly}, {"RSQUO", 0x2019, 0x0, kUpperOnly}, {"Rho", 0x3A1, 0x0, kHtml5},
    {"SBQUO", 0x201A, 0x0, kUpperOnly}, {"SCARON", 0x160, 0x0, kUpperOnly}, {"SDOT", 0x22C5, 0x0, kUpperOnly},
    {"SECT", 0xA7, 0x0, kUpperOnly}, {"SHY", 0xAD, 0x0, kUpperOnly}, {"SIGMA", 0x3A3, 0x0, kUpperOnly},
    {"SIGMAF", 0x3A3, 0x0, kUpperOnly}, {"SIM", 0x223C, 0x0, kUpperOnly}, {"SPADES", 0x2660, 0x0, kUpperOnly},
    {"SUB", 0x2282, 0x0, kUpperOnly}, {"SUBE", 0x2286, 0x0, kUpperOnly}, {"SUM", 0x2211, 0x0, kUpperOnly},
    {"SUP", 0x2283, 0x0, kUpperOnly}, {"SUP1", 0xB9, 0x0, kUpperOnly}, {"SUP2", 0xB2, 0x0, kUpperOnly},
    {"SUP3", 0xB3, 0x0, kUpperOnly}, {"SUPE", 0x2287, 0x0, kUpperOnly}, {"SZLIG", 0x53, 0x53, kUpperOnly},
    {"Scaron", 0x160, 0x0, kHtml5}, {"Sigma", 0x3A3, 0x0, kHtml5}, {"TAU", 0x3A4, 0x0, kUpperOnly},
    {"THERE4", 0x2234, 0x0, kUpperOnly}, {"THETA", 0x398, 0x0, kUpperOnly}, {"THETASYM", 0x398, 0x0, kUpperOnly},
    {"THINSP", 0x2009, 0x0, kUpperOnly}, {"THORN", 0xDE, 0x0, kHtml5 | kBare}, {"TILDE", 0x2DC, 0x0, kUpperOnly},
    {"TIMES", 0xD7, 0x0, kUpperOnly}, {"TRADE", 0x2122, 0x0, kHtml5}, {"Tau", 0x3A4, 0x0, kHtml5},
    {"Theta", 0x398, 0x0, kHtml5}, {"UACUTE", 0xDA, 0x0, kUpperOnly}, {"UARR", 0x2191, 0x0, kUpperOnly},
    {"UCIRC", 0xDB, 0x0, kUpperOnly}, {"UGRAVE", 0xD9, 0x0, kUpperOnly}, {"UML", 0xA8, 0x0, kUpperOnly},
    {"UPSIH", 0x3D2, 0x0, kUpperOnly}, {"UPSILON", 0x3A5, 0x0, kUpperOnly}, {"UUML", 0xDC, 0x0, kUpperOnly},
    {"Uacute", 0xDA, 0x0, kHtml5 | kBare}, {"Ucirc", 0xDB, 0x0, kHtml5 | kBare},
    {"Ugrave", 0xD9, 0x0, kHtml5 | kBare}, {"Upsilon", 0x3A5, 0x0, kHtml5}, {"Uuml", 0xDC, 0x0, kHtml5 | kBare},
    {"WEIERP", 0x2118, 0x0, kUpperOnly}, {"XI", 0x39E, 0x0, kUpperOnly}, {"Xi", 0x39E, 0x0, kHtml5},
    {"YACUTE", 0xDD, 0x0, kUpperOnly}, {"YEN", 0xA5, 0x0, kUpperOnly}, {"YUML", 0x178, 0x0, kUpperOnly},
    {"Yacute", 0xDD, 0x0, kHtml5 | kBare}, {"Yuml", 0x178, 0x0, kHtml5}, {"ZETA", 0x396, 0x0, kUpperOnly},
    {"ZWJ", 0x200D, 0x0, kUpperOnly}, {"ZWNJ", 0x200C, 0x0, kUpperOnly}, {"Zeta", 0x396, 0x0, kHtml5},
    {"aacute", 0xE1, 0x0, kHtml5 | kBare}, {"acirc", 0xE2, 0x0, kHtml5 | kBare},
    {"acute", 0xB4, 0x0, kHtml5 | kBare}, {"aelig", 0xE6, 0x0, kHtml5 | kBare},
    {"agrave", 0xE0, 0x0, kHtml5 | kBare}, {"alefsym", 0x2135, 0x0, kHtml5}, {"alpha", 0x3B1, 0x0, kHtml5},
    {"amp", 0x26, 0x0, kHtml5 | kBare}, {"and", 0x2227, 0x0, kHtml5}, {"ang", 0x2220, 0x0, kHtml5},
    {"aring", 0xE5, 0x0, kHtml5 | kBare}, {"asymp", 0x2248, 0x0, kHtml5}, {"atilde", 0xE3, 0x0, kHtml5 | kBare},
    {"auml", 0xE4, 0x0, kHtml5 | kBare}, {"bdquo", 0x201E, 0x0, kHtml5}, {"beta", 0x3B2, 0x0, kHtml5},
    {"brvbar", 0xA6, 0x0, kHtml5 | kBare}, {"bull", 0x2022, 0x0, kHtml5}, {"cap", 0x2229, 0x0, kHtml5},
    {"ccedil", 0xE7, 0x0, kHtml5 | kBare}, {"cedil", 0xB8, 0x0, kHtml5 | kBare},
    {"cent", 0xA2, 0x0, kHtml5 | kBare}, {"chi", 0x3C7, 0x0, kHtml5}, {"circ", 0x2C6, 0x0, kHtml5},
    {"clubs", 0x2663, 0x0, kHtml5}, {"cong", 0x2245, 0x0, kHtml5}, {"copy", 0xA9, 0x0, kHtml5 | kBare},
    {"crarr", 0x21B5, 0x0, kHtml5}, {"cup", 0x222A, 0x0, kHtml5}, {"curren", 0xA4, 0x0, kHtml5 | kBare},
    {"dArr", 0x21D3, 0x0, kHtml5}, {"dagger", 0x2020, 0x0, kHtml5}, {"darr", 0x2193, 0x0, kHtml5},
    {"deg", 0xB0, 0x0, kHtml5 | kBare}, {"delta", 0x3B4, 0x0, kHtml5}, {"diams", 0x2666, 0x0, kHtml5},
    {"divide", 0xF7, 0x0, kHtml5 | kBare}, {"eacute", 0xE9, 0x0, kHtml5 | kBare},
    {"ecirc", 0xEA, 0x0, kHtml5 | kBare}, {"egrave", 0xE8, 0x0, kHtml5 | kBare}, {"empty", 0x2205, 0x0, kHtml5},
    {"emsp", 0x2003, 0x0, kHtml5}, {"ensp", 0x2002, 0x0, kHtml5}, {"epsilon", 0x3B5, 0x0, kHtml5},
    {"equiv", 0x2261, 0x0, kHtml5}, {"eta", 0x3B7, 0x0, kHtml5}, {"eth", 0xF0, 0x0, kHtml5 | kBare},
    {"euml", 0xEB, 0x0, kHtml5 | kBare}, {"euro", 0x20AC, 0x0, kHtml5}, {"exist", 0x2203, 0x0, kHtml5},
    {"fnof", 0x192, 0x0, kHtml5}, {"forall", 0x2200, 0x0, kHtml5}, {"frac12", 0xBD, 0x0, kHtml5 | kBare},
    {"frac14", 0xBC, 0x0, kHtml5 | kBare}, {"frac34", 0xBE, 0x0, kHtml5 | kBare}, {"frasl", 0x2044, 0x0, kHtml5},
    {"gamma", 0x3B3, 0x0, kHtml5}, {"ge", 0x2265, 0x0, kHtml5}, {"gt", 0x3E, 0x0, kHtml5 | kBare},
    {"hArr", 0x21D4, 0x0, kHtml5}, {"harr", 0x2194, 0x0, kHtml5}, {"hearts", 0x2665, 0x0, kHtml5},
    {"hellip", 0x2026, 0x0, kHtml5}, {"iacute", 0xED, 0x0, kHtml5 | kBare}, {"icirc", 0xEE, 0x0, kHtml5 | kBare},
    {"iexcl", 0xA1, 0x0, kHtml5 | kBare}, {"igrave", 0xEC, 0x0, kHtml5 | kBare}, {"image", 0x2111, 0x0, kHtml5},
    {"infin", 0x221E, 0x0, kHtml5}, {"int", 0x222B, 0x0, kHtml5}, {"iota", 0x3B9, 0x0, kHtml5},
    {"iquest", 0xBF, 0x0, kHtml5 | kBare}, {"isin", 0x2208, 0x0, kHtml5}, {"iuml", 0xEF, 0x0, kHtml5 | kBare},
    {"kappa", 0x3BA, 0x0, kHtml5}, {"lArr", 0x21D0, 0x0, kHtml5}, {"lambda", 0x3BB, 0x0, kHtml5},
    {"lang", 0x27E8, 0x0, kHtml5}, {"laquo", 0xAB, 0x0, kHtml5 | kBare}, {"larr", 0x2190, 0x0, kHtml5},
    {"lceil", 0x2308, 0x0, kHtml5}, {"ldquo", 0x201C, 0x0, kHtml5}, {"le", 0x2264, 0x0, kHtml5},
    {"lfloor", 0x230A, 0x0, kHtml5}, {"lowast", 0x2217, 0x0, kHtml5}, {"loz", 0x25CA, 0x0, kHtml5},
    {"lrm", 0x200E, 0x0, kHtml5}, {"lsaquo", 0x2039, 0x0, kHtml5}, {"lsquo", 0x2018, 0x0, kHtml5},
    {"lt", 0x3C, 0x0, kHtml5 | kBare}, {"macr", 0xAF, 0x0, kHtml5 | kBare}, {"mdash", 0x2014, 0x0, kHtml5},
    {"micro", 0xB5, 0x0, kHtml5 | kBare}, {"middot", 0xB7, 0x0, kHtml5 | kBare}, {"minus", 0x2212, 0x0, kHtml5},
    {"mu", 0x3BC, 0x0, kHtml5}, {"nabla", 0x2207, 0x0, kHtml5}, {"nbsp", 0xA0, 0x0, kHtml5 | kBare},
    {"ndash", 0x2013, 0x0, kHtml5}, {"ne", 0x2260, 0x0, kHtml5}, {"ni", 0x220B, 0x0, kHtml5},
    {"not", 0xAC, 0x0, kHtml5 | kBare}, {"notin", 0x2209, 0x0, kHtml5}, {"nsub", 0x2284, 0x0, kHtml5},
    {"ntilde", 0xF1, 0x0, kHtml5 | kBare}, {"nu", 0x3BD, 0x0, kHtml5}, {"oacute", 0xF3, 0x0, kHtml5 | kBare},
    {"ocirc", 0xF4, 0x0, kHtml5 | kBare}, {"oelig", 0x153, 0x0, kHtml5}, {"ograve", 0xF2, 0x0, kHtml5 | kBare},
    {"oline", 0x203E, 0x0, kHtml5}, {"omega", 0x3C9, 0x0, kHtml5}, {"omicron", 0x3BF, 0x0, kHtml5},
    {"oplus", 0x2295, 0x0, kHtml5}, {"or", 0x2228, 0x0, kHtml5}, {"ordf", 0xAA, 0x0, kHtml5 | kBare},
    {"ordm", 0xBA, 0x0, kHtml5 | kBare}, {"oslash", 0xF8, 0x0, kHtml5 | kBare},
    {"otilde", 0xF5, 0x0, kHtml5 | kBare}, {"otimes", 0x2297, 0x0, kHtml5}, {"ouml", 0xF6, 0x0, kHtml5 | kBare},
    {"para", 0xB6, 0x0, kHtml5 | kBare}, {"part", 0x2202, 0x0, kHtml5}, {"permil", 0x2030, 0x0, kHtml5},
    {"perp", 0x22A5, 0x0, kHtml5}, {"phi", 0x3C6, 0x0, kHtml5}, {"pi", 0x3C0, 0x0, kHtml5},
    {"piv", 0x3D6, 0x0, kHtml5}, {"plusmn", 0xB1, 0x0, kHtml5 | kBare}, {"pound", 0xA3, 0x0, kHtml5 | kBare},
    {"prime", 0x2032, 0x0, kHtml5}, {"prod", 0x220F, 0x0, kHtml5}, {"prop", 0x221D, 0x0, kHtml5},
    {"psi", 0x3C8, 0x0, kHtml5}, {"quot", 0x22, 0x0, kHtml5 | kBare}, {"rArr", 0x21D2, 0x0, kHtml5},
    {"radic", 0x221A, 0x0, kHtml5}, {"rang", 0x27E9, 0x0, kHtml5}, {"raquo", 0xBB, 0x0, kHtml5 | kBare},
    {"rarr", 0x2192, 0x0, kHtml5}, {"rceil", 0x2309, 0x0, kHtml5}, {"rdquo", 0x201D, 0x0, kHtml5},
    {"real", 0x211C, 0x0, kHtml5}, {"reg", 0xAE, 0x0, kHtml5 | kBare}, {"rfloor", 0x230B, 0x0, kHtml5},
    {"rho", 0x3C1, 0x0, kHtml5}, {"rlm", 0x200F, 0x0, kHtml5}, {"rsaquo", 0x203A, 0x0, kHtml5},
    {"rsquo", 0x2019, 0x0, kHtml5}, {"sbquo", 0x201A, 0x0, kHtml5}, {"scaron", 0x161, 0x0, kHtml5},
    {"sdot", 0x22C5, 0x0, kHtml5}, {"sect", 0xA7, 0x0, kHtml5 | kBare}, {"shy", 0xAD, 0x0, kHtml5 | kBare},
    {"sigma", 0x3C3, 0x0, kHtml5}, {"sigmaf", 0x3C2, 0x0, kHtml5}, {"sim", 0x223C, 0x0, kHtml5},
    {"spades", 0x2660, 0x0, kHtml5}, {"sub", 0x2282, 0x0, kHtml5}, {"sube", 0x2286, 0x0, kHtml5},
    {"sum", 0x2211, 0x0, kHtml5}, {"sup", 0x2283, 0x0, kHtml5}, {"sup1", 0xB9, 0x0, kHtml5 | kBare},
    {"sup2", 0xB2, 0x0, kHtml5 | kBare}, {"sup3", 0xB3, 0x0, kHtml5 | kBare}, {"supe", 0x2287, 0x0, kHtml5},
    {"szlig", 0xDF, 0x0, kHtml5 | kBare}, {"tau", 0x3C4, 0x0, kHtml5}, {"there4", 0x2234, 0x0, kHtml5},
    {"theta", 0x3B8, 0x0, kHtml5}, {"thetasym", 0x3D1, 0x0, kHtml5}, {"thinsp", 0x2009, 0x0, kHtml5},
    {"thorn", 0xFE, 0x0, kHtml5 | kBare}, {"tilde", 0x2DC, 0x0, kHtml5}, {"times", 0xD7, 0x0, kHtml5 | kBare},
    {"trade", 0x2122, 0x0, kHtml5}, {"uArr", 0x21D1, 0x0, kHtml5}, {"uacute", 0xFA, 0x0, kHtml5 | kBare},
    {"uarr", 0x2191, 0x0, kHtml5}, {"ucirc", 0xFB, 0x0, kHtml5 | kBare}, {"ugrave", 0xF9, 0x0, kHtml5 | kBare},
    {"uml", 0xA8, 0x0, kHtml5 | kBare}, {"upsih", 0x3D2, 0x0, kHtml5}, {"upsilon", 0x3C5, 0x0, kHtml5},
    {"uuml", 0xFC, 0x0, kHtml5 | kBare}, {"weierp", 0x2118, 0x0, kHtml5}, {"xi", 0x3BE, 0x0, kHtml5},
    {"yacute", 0xFD, 0x0, kHtml5 | kBare}, {"yen", 0xA5, 0x0, kHtml5 | kBare}, {"yuml", 0xFF, 0x0, kHtml5 | kBare},
    {"zeta", 0x3B6, 0x0, kHtml5}, {"zwj", 0x200D, 0x0, kHtml5}, {"zwnj", 0x200C, 0x0, kHtml5},
};

// Returns the first entry with this exact, case-sensitive name that shares a flag with the mask,
// or nullptr. The search is linear over the whole table.
const Entity* find_entity(std::string_view name, unsigned flags) {
  for (const Entity& e : kEntities)
    if ((e.flags & flags) && name == e.name) return &e;
  return nullptr;
}

// The one- or two-character text an entity stands for; a zero second means there is no second
// character.
Text entity_text(const Entity& e) {
  Text out(1, e.first);
  if (e.second) out += e.second;
  return out;
}

// ASCII letters and digits only, the characters unescape_html accepts in a name.
bool ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A numeric reference as browsers read it: C1 numbers are Windows-1252,
// impossible code points U+FFFD, forbidden ones nothing.
std::optional<Text> numeric_reference(const std::string& body) {
  // body[0] is '#', so an 'x' or 'X' at index 1 marks a hexadecimal number.
  const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
  // Example: "#x41" gives the digits "41" and the value 41 hex; "#65" gives 65 decimal.
  const std::string digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char d : digits) {
    int x = -1;
    if (d >= '0' && d <= '9') x = d - '0';
    else if (hex && d >= 'a' && d <= 'f') x = d - 'a' + 10;
    else if (hex && d >= 'A' && d <= 'F') x = d - 'A' + 10;
    // A letter outside the base, such as 'g' in hex or any letter in decimal, rejects the whole
    // reference.
    if (x < 0) return std::nullopt;
    // The value is capped at 110000 after each digit. A long string of digits therefore cannot
    // overflow, and it ends up as U+FFFD below.
    v = std::min<uint64_t>(v * (hex ? 16 : 10) + static_cast<uint64_t>(x), 0x110000);
  }
  // &#0; becomes U+FFFD.
  if (v == 0) return Text(1, 0xFFFD);
  if (v == 0x0D) return Text(1, U'\r');
  // Example: &#150; is 96 hex, so it takes the Windows-1252 table's entry at index 16.
  if (v >= 0x80 && v <= 0x9F) return Text(1, page_named("sloppy-windows-1252").high[v - 0x80]);
  // A surrogate or a value beyond 10FFFF cannot be a character, so U+FFFD stands in for it.
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return Text(1, 0xFFFD);
  // Control characters other than whitespace, and noncharacters, disappear. The mask test catches
  // FFFE and FFFF in every plane, for example 1FFFE.
  if ((v >= 0x01 && v <= 0x08) || v == 0x0B || (v >= 0x0E && v <= 0x1F) || v == 0x7F || (v >= 0xFDD0 && v <= 0xFDEF) ||
      (v & 0xFFFE) == 0xFFFE)
    return Text();
  // Every other value in range is the character itself.
  return Text(1, static_cast<char32_t>(v));
}

// Entities that end in a semicolon; others may be plain text ("this&not that").
Text unescape_html(const Text& t) {
  Text out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '&') {
      std::size_t j = i + 1;
      const bool numeric = j < t.size() && t[j] == '#';
      // For a numeric reference the '#' is kept in body, because numeric_reference expects it
      // there.
      if (numeric) ++j;
      // The loop reads one character beyond 24, so that a 25-character name fails the length check
      // below instead of being cut short.
      const std::size_t start = j;
      while (j < t.size() && j - start < 25 && ascii_alnum(t[j])) ++j;
      // The name must not be empty, must be at most 24 characters, and must be followed directly
      // by ';'.
      if (j > start && j - start <= 24 && j < t.size() && t[j] == ';') {
        std::string body;
        // Every character copied here passed ascii_alnum or is the '#', so the narrowing to char
        // loses nothing.
        for (std::size_t k = i + 1; k < j; ++k) body += static_cast<char>(t[k]);
        std::optional<Text> value;
        if (numeric) {
          value = numeric_reference(body);
        } else if (const Entity* e = find_entity(body, kHtml5 | kUpperOnly)) {
          value = entity_text(*e);
        }
        // If no value was found, the code falls through and copies '&' alone; scanning resumes at
        // the next character.
        if (value) {
          out += *value;
          // Skips past the ';'.
          i = j + 1;
          continue;
        }
      }
    }
    out += t[i++];
  }
  return out;
}

// Replaces each listed ligature with the letters it joins and copies every other character. The
// search is linear through the short table for each character.
Text fix_latin_ligatures(const Text& t) {
  static const std::pair<char32_t, std::u32string_view> ligatures[] = {
      {U'Ĳ', U"IJ"}, {U'ĳ', U"ij"}, {U'ŉ', U"ʼn"}, {U'Ǳ', U"DZ"}, {U'ǲ', U"Dz"}, {U'ǳ', U"dz"},
      {U'Ǆ', U"DŽ"}, {U'ǅ', U"Dž"}, {U'ǆ', U"dž"}, {U'Ǉ', U"LJ"}, {U'ǈ', U"Lj"}, {U'ǉ', U"lj"},
      {U'Ǌ', U"NJ"}, {U'ǋ', U"Nj"}, {U'ǌ', U"nj"}, {U'ﬀ', U"ff"}, {U'ﬁ', U"fi"}, {U'ﬂ', U"fl"},
      {U'ﬃ', U"ffi"}, {U'ﬄ', U"ffl"}, {U'ﬅ', U"ſt"}, {U'ﬆ', U"st"}};
  Text out;
  for (char32_t c : t) {
    const auto* it =
        std::find_if(std::begin(ligatures), std::end(ligatures), [&](const auto& l) { return l.first == c; });
    if (it != std::end(ligatures)) out += it->second;
    else out += c;
  }
  return out;
}

// NFKC when compatibility is set, NFC otherwise. If ICU reports an error while getting the
// normaliser or normalising, the input comes back unchanged.
Text normalize(const Text& t, bool compatibility) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      compatibility ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return t;
  icu::UnicodeString s;
  // Goes through ICU's UTF-16 string; append adds a surrogate pair for supplementary code points.
  for (char32_t c : t) s.append(static_cast<UChar32>(c));
  const icu::UnicodeString normal = n->normalize(s, status);
  if (U_FAILURE(status)) return t;
  Text out;
  // Reads the result back one code point at a time; U16_LENGTH advances 2 over a surrogate pair
  // and 1 otherwise.
  for (int32_t i = 0; i < normal.length();) {
    const UChar32 c = normal.char32At(i);
    out += static_cast<char32_t>(c);
    i += U16_LENGTH(c);
  }
  return out;
}

// Half- and full-width forms become the ordinary ones (their compatibility
// decomposition); the ideographic space an ASCII space.
Text fix_character_width(const Text& t) {
  Text out;
  for (char32_t c : t) {
    // The ideographic space becomes a single ASCII space.
    if (c == 0x3000) out += U' ';
    else if (c >= 0xFF01 && c < 0xFFF0) out += normalize(Text(1, c), true);
    else out += c;
  }
  return out;
}

// U+02BC and the single quotation marks 2018–201B become an apostrophe. The double marks 201C–201F
// become '"'.
Text uncurl_quotes(Text t) {
  for (char32_t& c : t) {
    if (c == 0x02BC || (c >= 0x2018 && c <= 0x201B)) c = U'\'';
    else if (c >= 0x201C && c <= 0x201F) c = U'"';
  }
  return t;
}

// Drops the CR of each CRLF and turns a lone CR, U+2028, U+2029 and U+0085 into LF. Example:
// "a\r\nb\rc" becomes "a\nb\nc".
Text fix_line_breaks(const Text& t) {
  Text out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    // The CR is skipped; the LF after it is copied on the next pass of the loop.
    if (c == U'\r' && i + 1 < t.size() && t[i + 1] == U'\n') continue;
    out += (c == U'\r' || c == 0x2028 || c == 0x2029 || c == 0x85) ? U'\n' : c;
  }
  return out;
}

// ESC [ digits-and-semicolons letter: colour codes pasted from a terminal.
Text remove_terminal_escapes(const Text& t) {
  Text out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == 0x1B && i + 1 < t.size() && t[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < t.size() && (t[j] == ';' || u_charType(static_cast<UChar32>(t[j])) == U_DECIMAL_DIGIT_NUMBER)) ++j;
      if (j < t.size() && ((t[j] >= 'a' && t[j] <= 'z') || (t[j] >= 'A' && t[j] <= 'Z'))) {
        i = j + 1;
        continue;
      }
    }
    out += t[i++];
  }
  return out;
}

// Control characters nobody means, keeping those that make whitespace, the
// C1 ones (clues to mojibake), joiners, direction marks and tags.
Text remove_control_chars(const Text& t) {
  Text out;
  for (char32_t c : t) {
    // Drops 00–08, 0B, 0E–1F, 7F, the deprecated format characters 206A–206F, the byte-order mark
    // FEFF and FFF9–FFFC.
    const bool drop = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || (c >= 0x206A && c <= 0x206F) ||
                      c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFC);
    if (!drop) out += c;
  }
  return out;
}

// Character references as an HTML parser reads them in text: numeric ones
// with or without their semicolon, named ones, and the longest old name that
// may go without one ("&notit;" is "¬it;").
Text html_unescape(const Text& t) {
  Text out;
  for (std::size_t i = 0; i < t.size();) {
    // A plain character, or an '&' at the very end, is copied as is.
    if (t[i] != '&' || i + 1 >= t.size()) {
      out += t[i++];
      continue;
    }
    std::size_t j = i + 1;
    // A numeric reference: decimal digits, or hex digits after 'x' or 'X'.
    if (t[j] == '#') {
      std::size_t k = j + 1;
      const bool hex = k < t.size() && (t[k] == 'x' || t[k] == 'X');
      if (hex) ++k;
      const std::size_t start = k;
      std::string body = hex ? "#x" : "#";
      while (k < t.size() && ((t[k] >= '0' && t[k] <= '9') ||
                              (hex && ((t[k] >= 'a' && t[k] <= 'f') || (t[k] >= 'A' && t[k] <= 'F')))))
        body += static_cast<char>(t[k++]);
      // "&#" or "&#x" with no digits is copied literally, starting with the '&'.
      if (k == start) {
        out += t[i++];
        continue;
      }
      // body has at least one digit here, so numeric_reference always returns a value.
      out += numeric_reference(body).value_or(Text());
      // The ';' is optional and is consumed only if it is present.
      i = k < t.size() && t[k] == ';' ? k + 1 : k;
      continue;
    }
    std::size_t k = j;
    // Characters that end a name; the loop also stops after 32 characters.
    constexpr std::u32string_view kEndsName = U"\t\n\f <&#;";
    while (k < t.size() && k - j < 32 && kEndsName.find(t[k]) == std::u32string_view::npos) ++k;
    // '&' followed directly by one of these characters is literal.
    if (k == j) {
      out += t[i++];
      continue;
    }
    std::string name;
    // The name is built as UTF-8, so a name with non-ASCII characters matches no entity.
    for (std::size_t m = j; m < k; ++m) append_utf8(name, t[m]);
    // Whether a ';' follows the name decides which table flags apply.
    const bool semicolon = k < t.size() && t[k] == ';';
    // With a semicolon, any kHtml5 name is read; without one, only the kBare names.
    if (const Entity* e = find_entity(name, semicolon ? kHtml5 : kBare)) {
      out += entity_text(*e);
      // Consumes the ';' only when the name ended with one.
      i = semicolon ? k + 1 : k;
      continue;
    }
    // Names are ASCII, so the longest bare prefix is found byte by byte.
    bool found = false;
    // The whole name has already failed, so the longest prefix tried is one character short of it.
    // When a ';' followed, the full name was never tried as bare, so the search starts at the full
    // length.
    const std::size_t whole = name.size() + (semicolon ? 1 : 0);
    // Tries prefixes from the longest down to two characters. Example "&notit;": name "notit",
    // whole is 6, so x runs 5, 4, 3; "not" is bare and becomes "¬", and "it;" is then copied as
    // plain text.
    for (std::size_t x = std::min(whole - 1, name.size()); x >= 2 && !found; --x)
      if (const Entity* e = find_entity(std::string_view(name).substr(0, x), kBare)) {
        out += entity_text(*e);
        // Resumes right after the prefix, so the rest of the name is copied as ordinary
        // characters.
        i = j + x;
        found = true;
      }
    // No bare prefix fits, so the '&' is copied and scanning moves on.
    if (!found) out += t[i++];
  }
  return out;
}

// One line, fixed until nothing changes.
Text repair_segment(Text t, bool unescape) {
  for (int round = 0; round < kMaxRounds; ++round) {
    // Kept to detect a round that changed nothing, which ends the loop.
    const Text before = t;
    // Skipped once repair_text has seen markup, so that entities inside HTML stay as written.
    if (unescape) t = unescape_html(t);
    t = fix_encoding(std::move(t));
    // C1 controls that survived the encoding repair are mapped through Windows-1252.
    if (any_c1(t)) t = fix_c1_controls(std::move(t));
    t = fix_latin_ligatures(t);
    t = fix_character_width(t);
    t = uncurl_quotes(std::move(t));
    t = fix_line_breaks(t);
    t = remove_terminal_escapes(t);
    t = remove_control_chars(t);
    // NFC composes the base letters and combining marks that the earlier steps may have left
    // separate.
    t = normalize(t, false);
    if (t == before) break;
  }
  return t;
}

// Decodes the input through ICU; ill-formed UTF-8 bytes come out as U+FFFD, so the repair always
// starts from valid code points.
Text to_text(std::string_view utf8) {
  const icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  Text out;
  // Walks the UTF-16 string by code point, so each supplementary character is one element of the
  // result.
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out += static_cast<char32_t>(c);
    i += U16_LENGTH(c);
  }
  return out;
}

// Each code point is appended with append_utf8.
std::string to_utf8(const Text& t) {
  std::string out;
  for (char32_t c : t) append_utf8(out, c);
  return out;
}

}  // namespace

// Splits the text after each '\n', keeping the newline with its line, and repairs the lines one by
// one. Example: for "a &amp; b\n<p>&amp;</p>\nc &amp; d", only the first line is unescaped,
// because the second line turns unescaping off for itself and every line after it.
std::string repair_text(std::string_view utf8) {
  const Text t = to_text(utf8);
  Text out;
  // Entities are left alone from the first line that looks like markup on.
  bool unescape = true;
  for (std::size_t pos = 0; pos < t.size();) {
    const std::size_t nl = t.find(U'\n', pos);
    // The last line runs to the end of the text when no newline follows it.
    const std::size_t end = nl == Text::npos ? t.size() : nl + 1;
    const Text segment = t.substr(pos, end - pos);
    // The flag is checked before this line is repaired, so the line that holds the markup is not
    // unescaped either. The flag never goes back to true.
    if (segment.find(U'<') != Text::npos) unescape = false;
    out += repair_segment(segment, unescape);
    pos = end;
  }
  // Converts the repaired code points back to UTF-8 only once, at the end.
  return to_utf8(out);
}

// Runs only the badness detector, without attempting any repair.
bool looks_like_mojibake(std::string_view utf8) { return is_bad(to_text(utf8)); }

// Public wrapper for the parser-style reader; repair_text uses the stricter, semicolon-only
// unescape_html instead.
std::string html_unescape(std::string_view utf8) { return to_utf8(html_unescape(to_text(utf8))); }

}  // namespace vantrel
