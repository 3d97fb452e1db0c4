/*
 * Tests the decoding loop without a real network: a scripted DecoderBackend hands out logits that
 * strongly favour one planned token per step, so the checks see only what initial_tokens,
 * suppressed_tokens and run_decoding do with them. The tokenizer is loaded once from the golden
 * model folder and shared by every test. The tests cover how a prompt is cut and placed before the
 * start tokens, which control tokens join the suppressed set, how timestamp rules overrule the
 * plan, and how sample_len, cancellation and best_of sampling end or shape the result.
 */
#include "models/whisper_decoding.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vantrel::models {
namespace {

// Function-local static, so the tokenizer is loaded on first use and shared by every test in this
// file.
const WhisperTokenizer& tokenizer() {
  static const auto t = WhisperTokenizer::load(test::golden_model_dir(), 51865);
  return *t;
}

// Logits from a script: at each step every row strongly prefers the next
// token of its script (all rows share one script).
class ScriptedBackend : public DecoderBackend {
 public:
  explicit ScriptedBackend(std::vector<int> script) : script_(std::move(script)) {}
  int n_vocab() const override { return 51865; }
  int n_text_ctx() const override { return 448; }
  void begin(int rows, const std::vector<int>& initial, int, std::vector<float>& last,
             std::vector<float>& probe) override {
    rows_ = rows;
    step_ = 0;
    initial_ = initial;
    last = row_for(0);
    probe.assign(51865, 0.0f);
    probe[tokenizer().no_speech()] = 5.0f;
  }
  // Records the tokens fed in, then fills every row with the next planned token's logits; logits
  // must already hold at least rows_ times 51865 values.
  void step(const std::vector<int>& tokens, std::vector<float>& logits) override {
    fed_.push_back(tokens);
    ++step_;
    const auto row = row_for(step_);
    for (int r = 0; r < rows_; ++r) std::copy(row.begin(), row.end(), logits.begin() + r * 51865);
  }
  void reorder(const std::vector<int>&) override {}
  // Every row gets the current step's planned token whatever the logits say, and the last planned
  // token repeats once the plan runs out.
  std::vector<int> sample(const std::vector<float>&, int rows, double) override {
    return std::vector<int>(rows, script_.at(std::min<std::size_t>(step_, script_.size() - 1)));
  }

  std::vector<int> initial_;
  std::vector<std::vector<int>> fed_;

 private:
  // Zeros with 20.0 at the wanted token, so that token wins unless a filter removes it.
  std::vector<float> row_for(int step) const {
    std::vector<float> row(51865, 0.0f);
    const int want = script_.at(std::min<std::size_t>(step, script_.size() - 1));
    row[want] = 20.0f;
    return row;
  }
  std::vector<int> script_;
  int rows_ = 1;
  int step_ = 0;
};

TEST(InitialTokens, PromptIsCutToItsTailAndPrefixFollowsTheStart) {
  const WhisperTokenizer& t = tokenizer();
  DecodingOptions o;
  o.prompt_tokens.resize(300);
  for (int i = 0; i < 300; ++i) o.prompt_tokens[i] = 1000 + i;
  o.prefix_tokens = {7, 8};
  o.without_timestamps = true;
  const InitialTokens init = initial_tokens(t, o, "de", 448);
  // One sot_prev, the last 223 prompt tokens, four start tokens and the two prefix tokens; the
  // kept tail begins at 1000 + 300 - 223 = 1077.
  ASSERT_EQ(init.tokens.size(), 1u + 223u + 4u + 2u);
  EXPECT_EQ(init.tokens[0], t.sot_prev());
  EXPECT_EQ(init.tokens[1], 1000 + 300 - 223);
  EXPECT_EQ(init.sot_index, 224);
  EXPECT_EQ(std::vector<int>(init.tokens.begin() + 224, init.tokens.end()),
            (std::vector<int>{t.sot(), *t.language_token("de"), t.transcribe(), t.no_timestamps(), 7, 8}));
  EXPECT_EQ(init.sample_begin, static_cast<int>(init.tokens.size()));

  DecodingOptions text;
  text.prompt = "  Hello world ";
  text.task = "translate";
  const InitialTokens b = initial_tokens(t, text, "en", 448);
  // The trimmed prompt text becomes the two tokens 2425 and 1002 between sot_prev and sot, and
  // translate takes the place of transcribe.
  EXPECT_EQ(b.tokens, (std::vector<int>{t.sot_prev(), 2425, 1002, t.sot(), t.language_token("en").value(), t.translate()}));
}

TEST(SuppressedTokens, AddTheControlTokens) {
  const WhisperTokenizer& t = tokenizer();
  const auto ids = suppressed_tokens(t, {-1});
  const Json cases = test::read_golden_json("tokenizer_cases.json");
  EXPECT_EQ(ids, cases["suppress_tokens_default"].get<std::vector<int>>());
  // 5 is kept while 99999 does not appear, and the control tokens follow in this order.
  const auto few = suppressed_tokens(t, {5, 99999});
  EXPECT_EQ(few, (std::vector<int>{5, t.sot(), t.translate(), t.transcribe(), t.sot_lm(), t.sot_prev(), t.no_speech()}));
}

TEST(RunDecoding, TimestampRulesOverrideTheScript) {
  const WhisperTokenizer& t = tokenizer();
  const int ts = t.timestamp_begin();
  // The script asks for text first, then a timestamp after text, then text
  // right after a lone timestamp pair's end, then the end.
  ScriptedBackend backend({2425, ts + 10, 1002, ts + 5, t.eot()});
  DecodingOptions o;
  o.language = "en";
  const auto r = run_decoding(backend, t, o, "en");
  ASSERT_TRUE(r);
  ASSERT_GE(r->tokens.size(), 2u);
  // The first token must be a timestamp no later than 1.00 s.
  EXPECT_GE(r->tokens[0], ts);
  EXPECT_LE(r->tokens[0], ts + 50);
  // Timestamps never go backwards.
  int last_ts = -1;
  for (int tok : r->tokens)
    if (tok >= ts) {
      EXPECT_GE(tok, last_ts);
      last_ts = tok;
    }
  // The probe row holds one logit of 5 and 51864 zeros, so its softmax at no_speech is exp(5) /
  // (exp(5) + 51864).
  EXPECT_NEAR(r->no_speech_prob, std::exp(5.0) / (std::exp(5.0) + 51864.0), 1e-9);
}

TEST(RunDecoding, StopsAtTheSampleLengthAndWhenCancelled) {
  const WhisperTokenizer& t = tokenizer();
  ScriptedBackend backend({2425});  // never ends by itself
  DecodingOptions o;
  o.without_timestamps = true;
  o.sample_len = 5;
  const auto r = run_decoding(backend, t, o, "en");
  ASSERT_TRUE(r);
  // sample_len 5 ends the loop after five tokens although the plan never reaches eot.
  EXPECT_EQ(r->tokens, (std::vector<int>(5, 2425)));
  EXPECT_EQ(r->text, "Hello Hello Hello Hello Hello");
  // The expected average divides the sum by 6, one more than the five tokens returned.
  EXPECT_NEAR(r->avg_logprob, r->sum_logprob / 6.0, 1e-12);
  EXPECT_GT(r->compression_ratio, 1.0);

  ScriptedBackend again({2425});
  int polls = 0;
  // The callback returns true on its second poll, and run_decoding then yields no result.
  EXPECT_FALSE(run_decoding(again, t, o, "en", [&] { return ++polls == 2; }));
}

TEST(RunDecoding, SamplingDrawsOneTokenPerRowAndRanksTheRows) {
  const WhisperTokenizer& t = tokenizer();
  ScriptedBackend backend({2425, 1002, t.eot()});
  DecodingOptions o;
  o.without_timestamps = true;
  o.temperature = 0.7;
  o.best_of = 3;
  const auto r = run_decoding(backend, t, o, "en");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tokens, (std::vector<int>{2425, 1002}));
  EXPECT_EQ(r->temperature, 0.7);
  ASSERT_FALSE(backend.fed_.empty());
  // With best_of 3 the backend runs three rows, so each step is fed three tokens.
  EXPECT_EQ(backend.fed_[0].size(), 3u);  // one token per row
}

}  // namespace
}  // namespace vantrel::models
