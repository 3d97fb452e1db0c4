#include "jobs/whisper_post_processing.h"

#include <algorithm>
#include <cmath>

#include "core/logger.h"
#include "core/toolkit_ops/transcription_utils.h"
#include "models/whisper_tokenizer.h"

namespace vantrel {

namespace {

using models::u32_to_utf8;
using models::utf8_to_u32_replace;

bool has_words(const Json& segment) {
  return segment.is_object() && segment.contains("words") && segment["words"].is_array() &&
         !segment["words"].empty();
}

std::size_t word_length(const Json& word) {
  if (!word.is_object() || !word.contains("word") || !word["word"].is_string()) return 0;
  return utf8_to_u32_replace(word["word"].get<std::string>()).size();
}

// Takes from the front of `remaining` the words that fit in a line of this text.
Json take_words(Json& remaining, const std::u32string& part) {
  Json taken = Json::array();
  const std::size_t room = part.size() + 1;
  std::size_t sum = 0, count = 0;
  for (const auto& word : remaining) {
    sum += word_length(word);
    if (sum > room) break;
    taken.push_back(word);
    ++count;
  }
  remaining.erase(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(count));
  return taken;
}

Json make_line(std::u32string text, const Json& words, const Json& original) {
  if (text.empty() || text.front() != U' ') text.insert(text.begin(), U' ');
  Json line = Json::object();
  line["text"] = u32_to_utf8(text);
  const bool any = words.is_array() && !words.empty();
  line["start"] = any && words.front().contains("start") ? words.front()["start"] : original.value("start", Json());
  line["end"] = any && words.back().contains("end") ? words.back()["end"] : original.value("end", Json());
  line["words"] = words.is_array() ? words : Json::array();
  return line;
}

bool blank(const std::u32string& text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c == U' ' || (c >= 9 && c <= 13); });
}

std::u32string text_of(const Json& segment) {
  if (!segment.contains("text") || !segment["text"].is_string()) return {};
  return utf8_to_u32_replace(segment["text"].get<std::string>());
}

void replace_all(std::u32string& text, const std::u32string& from, const std::u32string& to) {
  for (std::size_t pos = text.find(from); pos != std::u32string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Every UTF-8 character of a text as one mark.
std::vector<std::string> characters_of(const std::string& text) {
  std::vector<std::string> out;
  for (char32_t c : utf8_to_u32_replace(text)) out.push_back(u32_to_utf8(std::u32string(1, c)));
  return out;
}

}  // namespace

const std::vector<std::string>& default_punctuation_marks() {
  static const std::vector<std::string> marks = {".", "!", "?", "\u2026"};
  return marks;
}

std::vector<std::string> punctuation_marks_from_json(const Json& value) {
  if (value.is_string()) return characters_of(value.get<std::string>());
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& mark : value)
      if (mark.is_string() && !mark.get<std::string>().empty()) out.push_back(mark.get<std::string>());
  return out;
}

Json whisper_options(const Json& options) {
  enum class Kind { text, whole, number, flag };
  static const std::vector<std::pair<const char*, Kind>> keys = {
      {"language", Kind::text},
      {"initial_prompt", Kind::text},
      {"word_timestamps", Kind::flag},
      {"beam_size", Kind::whole},
      {"best_of", Kind::whole},
      {"temperature", Kind::number},
      {"compression_ratio_threshold", Kind::number},
      {"logprob_threshold", Kind::number},
      {"no_speech_threshold", Kind::number},
      {"prompt", Kind::text},
      {"hallucination_silence_threshold", Kind::number},
  };
  Json out = Json::object();
  if (!options.is_object()) return out;
  for (const auto& [key, kind] : keys) {
    auto it = options.find(key);
    if (it == options.end()) continue;
    bool ok = false;
    switch (kind) {
      case Kind::text: ok = it->is_string(); break;
      case Kind::whole: ok = it->is_number_integer(); break;
      case Kind::number: ok = it->is_number(); break;
      case Kind::flag: ok = it->is_boolean(); break;
    }
    if (ok) out[key] = *it;
  }
  return out;
}

std::optional<long long> limit_from_json(const Json& value) {
  auto number = json_to_number(value);
  if (!number || *number < 1 || *number > 1e12) return std::nullopt;
  return static_cast<long long>(*number);
}

Json split_segment_on_punctuation_marks(const Json& segment, const std::vector<std::string>& punctuation_marks) {
  if (!has_words(segment)) {
    QLOG_WARNING("The segment contains no word-level timings, so we can't split it on punctuation marks.");
    return Json::array({segment});
  }
  std::vector<std::u32string> marks;
  for (const auto& m : punctuation_marks)
    if (!m.empty()) marks.push_back(utf8_to_u32_replace(m));
  std::u32string text = text_of(segment);
  replace_all(text, U"...", U"\u2026");
  Json remaining = segment["words"];
  Json lines = Json::array();
  while (true) {
    std::size_t cut = std::u32string::npos;
    for (const auto& mark : marks) {
      const std::size_t pos = text.find(mark);
      if (pos != std::u32string::npos && (cut == std::u32string::npos || pos + mark.size() < cut))
        cut = pos + mark.size();
    }
    if (cut == std::u32string::npos) break;
    // Marks that follow directly stay with the first one ("?!").
    for (bool extended = true; extended;) {
      extended = false;
      for (const auto& mark : marks)
        if (text.compare(cut, mark.size(), mark) == 0) {
          cut += mark.size();
          extended = true;
        }
    }
    const std::u32string first = text.substr(0, cut);
    const Json words = take_words(remaining, first);
    if (!first.empty()) lines.push_back(make_line(first, words, segment));
    text = text.substr(cut);
  }
  if (!blank(text)) lines.push_back(make_line(text, remaining, segment));
  return lines;
}

Json split_segment_by_word_limits(const Json& segment, std::optional<long long> max_words,
                                  std::optional<long long> max_chars) {
  if (!max_words && !max_chars) return Json::array({segment});
  if (!segment.is_object() || segment.empty()) {
    QLOG_WARNING("The segment is either empty or not a dictionary.Cannot split segment by word or character limit.");
    return Json::array({segment});
  }
  if (!has_words(segment)) {
    QLOG_WARNING("Segment does not contain words-level timings. Cannot split segment by word or character limit.");
    return Json::array({segment});
  }
  std::u32string text = text_of(segment);
  Json remaining = segment["words"];
  const auto initial_words = static_cast<long long>(remaining.size());
  Json lines = Json::array();
  while ((max_chars && static_cast<long long>(text.size()) > *max_chars) || (max_words && initial_words > *max_words)) {
    std::size_t cut = std::u32string::npos;
    if (max_chars) {
      const auto limit = static_cast<std::size_t>(*max_chars);
      if (limit > 0) cut = text.rfind(U' ', limit - 1);
      if (cut == std::u32string::npos) cut = text.find(U' ', limit);
    } else {
      long long seen = 0;
      for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == U' ' && ++seen == *max_words) {
          cut = i;
          break;
        }
    }
    if (cut == std::u32string::npos) break;
    const std::u32string first = text.substr(0, cut);
    const Json words = take_words(remaining, first);
    if (!first.empty()) lines.push_back(make_line(first, words, segment));
    text = text.substr(cut + 1);
  }
  if (!blank(text)) lines.push_back(make_line(text, remaining, segment));
  return lines;
}

Json split_segments(const Json& segments, const TranscriptionSettings& settings,
                    const std::vector<std::string>& punctuation_marks) {
  if (!segments.is_array() || segments.empty() || !segments[0].is_object() || !segments[0].contains("words")) {
    QLOG_DEBUG("No word-level timings available, so we can't split the segments.");
    return segments;
  }
  Json lines = segments;
  if (settings.split_on_punctuation_marks) {
    QLOG_DEBUG("Splitting segments on pre-defined punctuation marks...");
    Json split = Json::array();
    for (const auto& line : lines)
      for (auto& piece : split_segment_on_punctuation_marks(line, punctuation_marks)) split.push_back(piece);
    lines = std::move(split);
  }
  auto usable = [](std::optional<long long> limit) { return limit && *limit >= 1 ? limit : std::nullopt; };
  const auto max_words = usable(settings.max_words_per_segment);
  const auto max_chars = usable(settings.max_chars_per_segment);
  if (max_words || max_chars) {
    QLOG_DEBUG("Splitting segments on word/character limits...");
    Json split = Json::array();
    for (const auto& line : lines)
      for (auto& piece : split_segment_by_word_limits(line, max_words, max_chars)) split.push_back(piece);
    lines = std::move(split);
  }
  return lines;
}

Json split_segments(const Json& segments, const Json& settings, const std::vector<std::string>& punctuation_marks) {
  return split_segments(segments, TranscriptionSettings::from_json(settings), punctuation_marks);
}

Json post_process_whisper_result(Json result, const Json& settings, const std::vector<std::string>& punctuation_marks) {
  return post_process_whisper_result(std::move(result), TranscriptionSettings::from_json(settings), punctuation_marks);
}

Json post_process_whisper_result(Json result, const TranscriptionSettings& settings,
                                 const std::vector<std::string>& punctuation_marks) {
  if (!result.is_object() || !result.contains("segments") || !result["segments"].is_array()) return result;
  const Json lines = split_segments(result["segments"], settings, punctuation_marks);

  std::optional<double> gap = settings.prevent_short_gaps;
  if (gap && *gap <= 0) gap.reset();
  if (gap) QLOG_DEBUG("Filling gaps shorter than {}s in the result...", *gap);
  const bool remove_words = settings.remove_word_timestamps();

  Json kept = Json::array();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json line = lines[i];
    if (!line.is_object()) {
      QLOG_DEBUG("Segment {} is not a dictionary: {}\nRemoving from results.", i, dump_json_short(line));
      continue;
    }
    if (!line.contains("text") || !line["text"].is_string() || line["text"].get<std::string>().empty()) continue;
    if (remove_words) line.erase("words");
    if (gap && !kept.empty()) {
      Json& previous = kept.back();
      const auto start = json_to_number(line.value("start", Json()));
      const auto previous_end = json_to_number(previous.value("end", Json()));
      if (start && previous_end && *start - *previous_end < *gap) previous["end"] = line["start"];
    }
    kept.push_back(std::move(line));
  }
  result["segments"] = std::move(kept);
  return result;
}

}  // namespace vantrel
