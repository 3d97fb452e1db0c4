#include "core/assistant/cl100k.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Counts from the reference encoder (openai's tiktoken core, the npm tiktoken
// 1.0.22 WebAssembly build, encode_ordinary) run once over these strings.
TEST(Cl100k, CountsMatchTheReferenceEncoder) {
  std::string why;
  const auto* enc = vantrel::cl100k_base(&why);
  // The table is an optional download of the set-up (npm tiktoken).
  if (!enc) GTEST_SKIP() << "the cl100k_base table is not installed (scripts/setup fetches it): " << why;
  struct Case {
    const char* text;
    std::size_t tokens;
  };
  const Case cases[] = {
    {"", 0},
    {"Hello, world!", 4},
    {"The budget was cut by 40% in March.", 11},
    {"I'm sure they'll say it's fine, but we've seen what'd happen.", 18},
    {"DON'T SHOUT'S THE RULE", 7},
    {"Café, naïve, résumé, façade, jalapeño.", 18},
    {"Ærøskøbing ligger på Ærø.", 15},
    {"Zürich – Straße – Größe", 9},
    {"東京は日本の首都です。", 11},
    {"我们明天在剪辑室见面。", 12},
    {"편집실에서 만나요", 11},
    {"Привет, как дела?", 8},
    {"مرحبا بالعالم", 10},
    {"नमस्ते दुनिया", 13},
    {"😀😃😄 emoji 👩‍👩‍👧‍👦 family 🇷🇴", 31},
    {"int main() { return 0; }", 9},
    {"for (auto& s : segments) {\n    total += s.end - s.start;\n}\n", 19},
    {"def f(x):\n\treturn x ** 2  # square\n", 13},
    {"    leading spaces", 3},
    {"trailing spaces    ", 4},
    {"a  b   c    d", 7},
    {"line one\n\n\nline two\r\n\r\nline three", 8},
    {" \n \n  \n", 2},
    {"\t\t\tTabbed\ttext\t", 6},
    {"12345678901234567890", 7},
    {"00:01:02:03 - 00:01:05:10: Speaker 1", 20},
    {"https://example.com/path?query=1&key=value#frag", 14},
    {"{\"type\": \"transcription_json\", \"lines\": [[1.5, 3.25, \"Hi\", \"Ana\"]]}", 28},
    {"!!!???...,,,;;;", 5},
    {"ſome 'S and 'll and 'LL and 'Ve", 14},
  };
  for (const auto& c : cases) EXPECT_EQ(enc->count(c.text), c.tokens) << c.text;
}

TEST(Cl100k, IdsAndPiecesFollowTheReference) {
  std::string why;
  const auto* enc = vantrel::cl100k_base(&why);
  // The table is an optional download of the set-up (npm tiktoken).
  if (!enc) GTEST_SKIP() << "the cl100k_base table is not installed (scripts/setup fetches it): " << why;
  EXPECT_EQ(enc->encode("Hello, world!"), (std::vector<int>{9906, 11, 1917, 0}));
  EXPECT_EQ(enc->encode("  \n\n x"), (std::vector<int>{19124, 865}));
  // Contractions split off; a space before a word stays with it; digits in threes;
  // white space before a word leaves its last blank to the word.
  using P = std::vector<std::string_view>;
  EXPECT_EQ(vantrel::cl100k_pieces("they'LL 12345"), (P{"they", "'LL", " ", "123", "45"}));
  EXPECT_EQ(vantrel::cl100k_pieces("a   b\n\n  c"), (P{"a", "  ", " b", "\n\n", " ", " c"}));
  EXPECT_EQ(vantrel::cl100k_pieces("x \n"), (P{"x", " \n"}));
  // Bytes that are not UTF-8 are still counted, never dropped.
  EXPECT_EQ(enc->count(std::string("a\xff\xfe b")), enc->count("a") + 2 + enc->count(" b"));
}

TEST(Cl100k, AMissingOrBrokenTableSaysWhy) {
  vantrel::test::TempDir dir;
  std::string error;
  EXPECT_FALSE(vantrel::Cl100kEncoding::load(dir / "absent.json", &error));
  EXPECT_NE(error.find("no rank table"), std::string::npos) << error;
  vantrel::test::write_file(dir / "bad.json", "{\"bpe_ranks\": \"! 0 IQ==\"}");
  EXPECT_FALSE(vantrel::Cl100kEncoding::load(dir / "bad.json", &error));
  EXPECT_NE(error.find("single bytes"), std::string::npos) << error;
  vantrel::test::write_file(dir / "notjson.json", "export default {");
  EXPECT_FALSE(vantrel::Cl100kEncoding::load(dir / "notjson.json", &error));
}

}  // namespace
