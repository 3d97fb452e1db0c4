/*
 * Checks the Whisper tokenizer against golden reference data. One tokenizer loaded from the golden
 * model folder and one parsed case file are kept in function statics, so every test in this
 * program shares them and loads them only once. The tests cover encoding and decoding in both
 * directions, special token ids and the start sequence, timestamp-aware decoding and splitting
 * tokens into words. They also cover the UTF-8, text and language helpers, and then build broken
 * model folders that must fail to load.
 */
#include "models/whisper_tokenizer.h"

#include <gtest/gtest.h>

#include "golden.h"
#include "models/whisper_languages.h"

namespace vantrel::models {
namespace {

const WhisperTokenizer& tokenizer() {
  static const auto t = WhisperTokenizer::load(test::golden_model_dir(), 51865);
  return *t;
}

const Json& cases() {
  static const Json j = test::read_golden_json("tokenizer_cases.json");
  return j;
}

TEST(WhisperTokenizer, EncodesAndDecodesLikeTheReference) {
  // Each case is checked both ways: the text must encode to exactly the reference ids, and those
  // ids must decode back to the same text. The text goes into the failure message to name the
  // case.
  for (const auto& c : cases()["encode_decode"]) {
    const std::string text = c["text"].get<std::string>();
    const auto expected = c["ids"].get<std::vector<int>>();
    EXPECT_EQ(tokenizer().encode(text), expected) << text;
    EXPECT_EQ(tokenizer().decode(expected), text) << text;
  }
}

TEST(WhisperTokenizer, SpecialTokens) {
  const Json& s = cases()["special"];
  const WhisperTokenizer& t = tokenizer();
  EXPECT_TRUE(t.multilingual());
  EXPECT_EQ(t.num_languages(), 99);
  EXPECT_EQ(t.eot(), s["eot"]);
  EXPECT_EQ(t.sot(), s["sot"]);
  EXPECT_EQ(t.sot_prev(), s["sot_prev"]);
  EXPECT_EQ(t.sot_lm(), s["sot_lm"]);
  EXPECT_EQ(t.no_speech(), s["no_speech"]);
  EXPECT_EQ(t.no_timestamps(), s["no_timestamps"]);
  EXPECT_EQ(t.timestamp_begin(), s["timestamp_begin"]);
  EXPECT_EQ(t.transcribe(), s["transcribe"]);
  EXPECT_EQ(t.translate(), s["translate"]);
  EXPECT_EQ(t.sot_sequence("en", "transcribe"), s["sot_sequence_en_transcribe"].get<std::vector<int>>());
  EXPECT_EQ(t.sot_sequence("en", "translate"), s["sot_sequence_en_translate"].get<std::vector<int>>());
  // Every language code in the reference must map to its token and that token back to the code, so
  // the two lookups must stay inverse to each other.
  for (const auto& [code, id] : s["language_tokens"].items()) {
    EXPECT_EQ(t.language_token(code), id.get<int>()) << code;
    EXPECT_EQ(t.language_of_token(id.get<int>()), code);
  }
  EXPECT_FALSE(t.language_token("yue"));
  EXPECT_EQ(t.non_speech_tokens(), cases()["non_speech_tokens"].get<std::vector<int>>());
  EXPECT_EQ(t.encode(" "), (std::vector<int>{220}));
  EXPECT_EQ(t.token_bytes(50256), "");
}

TEST(WhisperTokenizer, DecodesTimestampsAndSpecials) {
  const WhisperTokenizer& t = tokenizer();
  // As the expected text of plain decode shows, plain decode leaves out 50364 and 50414 but writes
  // the 50257 end-of-text id as text. decode_with_timestamps is compared with the reference
  // instead.
  const std::vector<int> tokens = {50364, 2425, 1002, 50414, 50257};
  EXPECT_EQ(t.decode_with_timestamps(tokens), cases()["decode_with_timestamps_example"].get<std::string>());
  EXPECT_EQ(t.decode(tokens), " Hello world<|endoftext|>");
  EXPECT_EQ(t.decode({50329, 2425}), "<|ka|> Hello");
  EXPECT_EQ(t.decode_with_timestamps({51864}), "<|30.00|>");
}

TEST(WhisperTokenizer, SplitsWordsOnUnicodeAndSpaces) {
  const Json& c = cases()["split_tokens_on_unicode"];
  const auto tokens = c["tokens"].get<std::vector<int>>();
  const auto split = tokenizer().split_tokens_on_unicode(tokens);
  EXPECT_EQ(split.words, c["words"].get<std::vector<std::string>>());
  EXPECT_EQ(split.tokens, c["word_tokens"].get<std::vector<std::vector<int>>>());

  // Sub-words join the previous word; punctuation and specials stand alone.
  const auto ids = tokenizer().encode(" Hello world, isn't it?");
  std::vector<int> with_eot = ids;
  with_eot.push_back(50257);
  const auto words = tokenizer().split_to_word_tokens(with_eot, "en");
  EXPECT_EQ(words.words, (std::vector<std::string>{" Hello", " world", ",", " isn't", " it", "?",
                                                   "<|endoftext|>"}));
  // This text has no spaces, yet the "zh" split still yields two words, so that split does not
  // rely on spaces.
  const auto zh = tokenizer().split_to_word_tokens(tokenizer().encode("我们今天"), "zh");
  EXPECT_EQ(zh.words, (std::vector<std::string>{"我们", "今天"}));
}

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::u32string expected;
  };
  // A well-started but truncated sequence collapses into one replacement character, while each
  // byte that cannot belong to any valid sequence gets its own. A valid byte right after a broken
  // sequence, such as the parenthesis, is kept.
  for (const Case& c : std::vector<Case>{
           {"abc", U"abc"},
           {"\xe4\xbd", U"\uFFFD"},               // truncated 3-byte sequence
           {"\xe4\xbd\xa0", U"\u4F60"},
           {"\x80\x80", U"\uFFFD\uFFFD"},         // stray continuation bytes
           {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogates are not valid
           {"\xf0\x9f\x98\x80x", U"\U0001F600x"},
           {"\xf0\x9f\x98", U"\uFFFD"},
           {"\xc3(", U"\uFFFD("},
       }) {
    EXPECT_EQ(utf8_to_u32_replace(c.bytes), c.expected);
  }
}

TEST(TextHelpers, CompressionRatioAndStrip) {
  EXPECT_NEAR(compression_ratio(std::string(200, 'a')), 200.0 / 12.0, 1e-9);
  EXPECT_EQ(compression_ratio(""), 0.0);
  EXPECT_EQ(strip_whitespace("  a b\n\t"), "a b");
  // Unicode spaces such as the ideographic and no-break space are stripped too, not only ASCII
  // whitespace.
  EXPECT_EQ(strip_whitespace("\u3000x\u00a0"), "x");
}

TEST(WhisperLanguages, CodesNamesAndAliases) {
  EXPECT_EQ(whisper_languages().size(), 100u);
  EXPECT_EQ(whisper_language_code("English"), "en");
  EXPECT_EQ(whisper_language_code("de"), "de");
  EXPECT_EQ(whisper_language_code("Mandarin"), "zh");
  EXPECT_FALSE(whisper_language_code("klingon"));
  EXPECT_EQ(whisper_language_name("fo"), "faroese");
  const auto names = get_whisper_available_languages();
  EXPECT_EQ(names.front(), "afrikaans");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(WhisperTokenizer, RejectsBrokenFolders) {
  test::TempDir dir;
  std::string error;
  // Each step adds one file and loading must still fail: first an empty folder, then vocab.json
  // alone, then both files with a merges list holding only its version line.
  EXPECT_FALSE(WhisperTokenizer::load(dir.path(), 51865, &error));
  test::write_file(dir / "vocab.json", "{\"a\": 0}");
  EXPECT_FALSE(WhisperTokenizer::load(dir.path(), 51865, &error));  // no merges
  // Without a token for every byte some text could not be encoded at all.
  test::write_file(dir / "merges.txt", "#version: 0.2\n");
  EXPECT_FALSE(WhisperTokenizer::load(dir.path(), 51865, &error));
  EXPECT_EQ(error, "vocab.json lacks the token of byte 0");
  EXPECT_FALSE(WhisperTokenizer::load(test::golden_model_dir(), 1000, &error));
}

}  // namespace
}  // namespace vantrel::models
