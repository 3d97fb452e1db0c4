#include "jobs/whisper_result.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// The record the command-line tool writes and the job's tests read: the
// reference decoder's keys in its order.
TEST(WhisperLoopResult, WritesTheReferenceRecord) {
  WhisperLoopResult result;
  result.text = " Hi.";
  result.language = "en";
  TranscriptLine line;
  line.id = 0;
  line.start = 0.0;
  line.end = 1.5;
  line.text = " Hi.";
  line.decoding = DecodingFigures{200, {50364, 2421, 50439}, 0.2, -0.5, 1.1, 0.01};
  line.words = std::vector<TranscriptWord>{{" Hi.", 0.0, 1.5, 0.75}};
  result.segments = {line};
  EXPECT_EQ(to_json(result).dump(), Json::parse(R"({"text": " Hi.", "segments": [{"id": 0, "seek": 200,
    "start": 0.0, "end": 1.5, "text": " Hi.", "tokens": [50364, 2421, 50439], "temperature": 0.2,
    "avg_logprob": -0.5, "compression_ratio": 1.1, "no_speech_prob": 0.01,
    "words": [{"word": " Hi.", "start": 0.0, "end": 1.5, "probability": 0.75}]}], "language": "en"})")
                                        .dump());
  // A split line has no id or figures; a cancelled result says so.
  result.segments[0].id.reset();
  result.segments[0].decoding.reset();
  result.segments[0].words.reset();
  result.canceled = true;
  EXPECT_EQ(to_json(result).dump(), R"({"text":" Hi.","segments":[{"start":0.0,"end":1.5,"text":" Hi."}],)"
                                    R"("language":"en","status":"canceled"})");
}

}  // namespace
}  // namespace vantrel
