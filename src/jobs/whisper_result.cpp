/*
 * Serializes decoding results to JSON. A result writes its text, language and optional canceled
 * status around an array of its lines. Each line is written with its times and text, plus its id,
 * decoder figures and words only when it has them.
 */
#include "jobs/whisper_result.h"

namespace vantrel {

Json to_json(const TranscriptLine& line) {
  Json out = Json::object();
  if (line.id) out["id"] = *line.id;
  // seek comes from the decoding figures, so lines without them have no seek either.
  if (line.decoding) out["seek"] = line.decoding->seek;
  out["start"] = line.start;
  out["end"] = line.end;
  out["text"] = line.text;
  if (const auto& d = line.decoding) {
    out["tokens"] = d->tokens;
    out["temperature"] = d->temperature;
    out["avg_logprob"] = d->avg_logprob;
    out["compression_ratio"] = d->compression_ratio;
    out["no_speech_prob"] = d->no_speech_prob;
  }
  if (line.words) {
    Json words = Json::array();
    for (const auto& w : *line.words)
      words.push_back({{"word", w.word}, {"start", w.start}, {"end", w.end}, {"probability", w.probability}});
    out["words"] = std::move(words);
  }
  return out;
}

Json to_json(const WhisperLoopResult& result) {
  Json out = Json::object();
  out["text"] = result.text;
  Json segments = Json::array();
  for (const auto& line : result.segments) segments.push_back(to_json(line));
  out["segments"] = std::move(segments);
  out["language"] = result.language;
  if (result.canceled) out["status"] = "canceled";
  return out;
}

}  // namespace vantrel
