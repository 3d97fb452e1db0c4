#pragma once

// A transcript line as the transcription job makes it and hands it to a
// transcription document: times in seconds, text, and what the decoder
// knew of it.

#include <optional>
#include <string>
#include <vector>

namespace vantrel {

struct TranscriptWord {
  std::string word;
  double start = 0.0;
  double end = 0.0;
  double probability = 0.0;

  bool operator==(const TranscriptWord&) const = default;
};

// The decoder's figures for the window a line came from; kept in the file
// only when asked for.
struct DecodingFigures {
  long long seek = 0;  // the window's first mel frame
  std::vector<int> tokens;
  double temperature = 0.0;
  double avg_logprob = 0.0;
  double compression_ratio = 0.0;
  double no_speech_prob = 0.0;

  bool operator==(const DecodingFigures&) const = default;
};

struct TranscriptLine {
  std::optional<long long> id;  // absent: the document numbers it
  double start = 0.0;
  double end = 0.0;
  std::string text;
  // Absent without word timing; empty when timing found no words.
  std::optional<std::vector<TranscriptWord>> words;
  std::optional<DecodingFigures> decoding;

  bool operator==(const TranscriptLine&) const = default;
};

}  // namespace vantrel
