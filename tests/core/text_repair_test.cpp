// Text repair against ftfy's fix_text, the step CLIP's reference tokenizer
// runs first (tests/golden/clip-random/README.md says how the outputs were made).

#include "core/text_repair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "core/json.h"
#include "test_support.h"

namespace vantrel {
namespace {

TEST(TextRepair, RepairsAsTheReferenceDoes) {
  const Json cases = Json::parse(
      test::read_file(std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/golden/clip-random/tokenizer_repair.json"));
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    const std::string text = c["text"];
    EXPECT_EQ(repair_text(text), c["repaired"].get<std::string>()) << c["kind"].get<std::string>() << ": " << text;
  }
}

// The mojibake test decides whether a line is decoded again: wrong in either
// direction and good text is garbled or garbled text kept.
TEST(TextRepair, MojibakeIsToldFromTextThatMeansIt) {
  const struct {
    const char* text;
    bool bad;
  } cases[] = {
      {"cafÃ©", true},
      {"â€œquoted", true},
      {"Ð¿Ñ€Ð¸Ð²ÐµÑ‚", true},
      {"caf√© cr√®me", true},
      {"\xc2\x85", true},  // a C1 control
      {"café crème", false},
      {"Ça va? À bientôt", false},
      {"3×4 ½ ²", false},
      {"привет мир", false},
      {"plain ASCII text", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_mojibake(c.text), c.bad) << c.text;
}

TEST(TextRepair, LinesAreRepairedOnTheirOwnAndMarkupKeepsItsEntities) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"cafÃ©\nÃ©t\xc3\xa9", "café\nété"},
      {"Tom &amp;amp; Jerry\n<b>&amp;</b>\n&amp;", "Tom & Jerry\n<b>&amp;</b>\n&amp;"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"&#x41;&#65;&#0;&#x110000;&#1;&nosuch;", "AA\xef\xbf\xbd\xef\xbf\xbd&nosuch;"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_text(c.text), c.want) << c.text;
}

// The tokenizer's own entity decoding after the repair reads references as
// HTML parsers do (Python's html.unescape gave these), not as the repair does.
TEST(TextRepair, HtmlUnescapeReadsReferencesAsParsersDo) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"&notit;", "¬it;"},          // the longest old name without a semicolon
      {"caf&eacute", "café"},
      {"&ampx", "&x"},
      {"&hellip no", "&hellip no"}, // newer names need their semicolon
      {"&#8217", "’"},
      {"&#150;", "–"},              // C1 numbers are Windows-1252
      {"&EACUTE;", "&EACUTE;"},     // capitals are the repair's reading only
      {"&#x110000;&#0;&#1;", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_unescape(c.text), c.want) << c.text;
}

// Malformed UTF-8 and random bytes give text, never a crash, in little time.
TEST(TextRepair, AnyBytesGiveTextQuickly) {
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> byte(0, 255);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    std::string s(static_cast<std::size_t>(1 + i % 40), '\0');
    for (char& c : s) c = static_cast<char>(byte(random));
    (void)repair_text(s);
  }
  const std::string garble(20000, '\xc3');
  EXPECT_FALSE(repair_text(garble).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vantrel
