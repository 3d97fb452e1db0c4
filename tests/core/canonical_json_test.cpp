/*
 * Checks the canonical JSON writer and reader. format_json_float gives the shortest round-trip
 * text for a double, and dump_canonical_json writes whole values, either sorted on one line or
 * indented. The tests also hold parse_json_text to nlohmann's accept or refuse decision and its
 * parsed value for each input, and check that json_nesting_depth counts brackets outside strings.
 */
#include "core/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel {
namespace {

TEST(CanonicalJson, FloatsUseShortestFormWithDecimalPointOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers keep ".0". The plain form holds from 1e-4 up to 1e15, including 2^53, while 1e-5
  // and 1e16 switch to an exponent with a sign and at least two digits.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {0.001, "0.001"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1e17, "1e+17"},
      {1e22, "1e+22"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1.5, "-1.5"},
      {23.976, "23.976"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_float(c.value), c.text) << c.text;
  // NaN and both infinities have no JSON number form, so they are written as null.
  EXPECT_EQ(format_json_float(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_json_float(std::numeric_limits<double>::infinity()), "null");
}

TEST(CanonicalJson, SortedOneLineFormMatchesTheHashForm) {
  Json record = Json::parse(R"({"name": "Interview", "segments": [{"id": 0, "start": 0.0, "end": 1.5,
      "text": " H\u00e9llo \ud83d\ude00", "meta": false, "extra": [1, 2.5e-05, null, true]}],
      "timeline_fps": 23.976, "custom": {"b": 1e16, "a": 1000000000000000.0, "c": "tab\there \"q\" \\ \u007f"}})");
  EXPECT_EQ(dump_canonical_json(record, {.sort_keys = true}),
            R"({"custom": {"a": 1000000000000000.0, "b": 1e+16, "c": "tab\there \"q\" \\ \u007f"}, )"
            R"("name": "Interview", "segments": [{"end": 1.5, "extra": [1, 2.5e-05, null, true], "id": 0, )"
            R"("meta": false, "start": 0.0, "text": " H\u00e9llo \ud83d\ude00"}], "timeline_fps": 23.976})");
}

TEST(CanonicalJson, IndentedFormKeepsKeyOrderAndWritesEmptyContainersInline) {
  Json value = Json::parse(R"({"z": [], "b": {}, "c": [1, {"d": "\u00e9"}]})");
  // The expected text keeps z, b, c in input order, nests each level four more spaces, and writes
  // the empty [] and {} on one line.
  EXPECT_EQ(dump_canonical_json(value, {.indent = 4}),
            "{\n    \"z\": [],\n    \"b\": {},\n    \"c\": [\n        1,\n        {\n"
            "            \"d\": \"\\u00e9\"\n        }\n    ]\n}");
}

TEST(CanonicalJson, EscapesControlAndInvalidBytes) {
  struct Case {
    std::string input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a\nb\r\t\b\f", R"("a\nb\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"/", R"("/")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"bad \xFF byte", R"("bad \ufffd byte")"},
      {"cut \xE2\x80", R"("cut \ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(dump_canonical_json(Json(c.input)), c.text) << c.text;
}

TEST(CanonicalJson, ReaderAgreesWithNlohmann) {
  const std::vector<std::string> inputs = {
      R"({"a": [1, -2, 3.5, 1e-05, 1E+2, -0, 0.0, 18446744073709551615, 18446744073709551616, -9223372036854775809]})",
      R"({"s": "\u00e9\ud83d\ude00\n\t\/\\\"", "t": "Ã©ð"})",
      R"({"dup": 1, "x": 2, "dup": 3})",
      R"([1e400])", R"([-1e400])", R"([1e-400, -1e-400, 4e-320])",
      R"(  {"a" : true , "b":false,"c" :null}  )",
      "", " ", "{", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "-", "1e", "+1", "tru", "nul", "[1 2]",
      "\"\x01\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\x\"", "\"\\u12G4\"",
      "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\xFF\"",
      "{} {}", "[] x", "\"unterminated", "{\"a\" 1}", "{1: 2}",
  };
  // Ours must accept exactly the inputs nlohmann accepts; when both accept, the values and their
  // canonical dumps must also be equal.
  for (const auto& input : inputs) {
    auto ours = parse_json_text(input);
    Json theirs = Json::parse(input, nullptr, false);
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << input;
    if (!ours) continue;
    EXPECT_EQ(*ours, theirs) << input;
    EXPECT_EQ(dump_canonical_json(*ours), dump_canonical_json(theirs)) << input;
  }
  // Objects with many keys find repeats through their index.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  big += "\"k7\": \"last\"}";
  auto parsed = parse_json_text(big);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Json::parse(big));
  EXPECT_EQ(parsed->size(), 100u);
  // 300 nested arrays are refused and 200 are accepted, so the reader's depth limit lies between
  // those two counts.
  EXPECT_FALSE(parse_json_text(std::string(300, '[') + std::string(300, ']')));
  EXPECT_TRUE(parse_json_text(std::string(200, '[') + std::string(200, ']')));
}

TEST(CanonicalJson, NestingDepthSkipsStrings) {
  // The brackets inside the string "[[[[" do not count, which leaves the three open levels of
  // object, array and inner object.
  EXPECT_EQ(json_nesting_depth(R"({"a": [[1], {"b": "[[[["}]})"), 3u);
  // An escaped quote does not end the string, so the brackets after it are still inside the string
  // and the depth is 0.
  EXPECT_EQ(json_nesting_depth(R"("\"[[")"), 0u);
  // Brackets that are never closed still count, giving 1000.
  EXPECT_EQ(json_nesting_depth(std::string(1000, '[')), 1000u);
}

}  // namespace
}  // namespace vantrel
