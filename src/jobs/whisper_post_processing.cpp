/*
 * Post-processes one decoded stretch. Lines are split first at punctuation marks and then at word
 * or character limits, and each split hands the leading words of the line to each new piece. After
 * that, empty lines are dropped, word timings are removed when the settings ask for it, and short
 * gaps between lines are closed. Splitting works on UTF-32 text, so limits and positions count
 * characters, not UTF-8 bytes. Lines without word timings pass through unchanged.
 */
#include "jobs/whisper_post_processing.h"

#include <algorithm>
#include <iterator>

#include "core/logger.h"
#include "models/whisper_tokenizer.h"

namespace vantrel {

namespace {

using models::u32_to_utf8;
using models::utf8_to_u32_replace;

using Words = std::vector<TranscriptWord>;

bool has_words(const TranscriptLine& segment) { return segment.words && !segment.words->empty(); }

// Takes from the front of `remaining` the words that fit in a line of this text.
Words take_words(Words& remaining, const std::u32string& part) {
  // Word texts usually carry their leading space, so their lengths add up to the part's length;
  // the extra one allows for a dropped separator. Example: the part " Hi there." (10 characters)
  // gives a room of 11. " Hi" (3) plus " there." (7) make 10, so both words are taken.
  const std::size_t room = part.size() + 1;
  std::size_t sum = 0, count = 0;
  for (const auto& word : remaining) {
    sum += utf8_to_u32_replace(word.word).size();
    if (sum > room) break;
    ++count;
  }
  Words taken(std::make_move_iterator(remaining.begin()),
              std::make_move_iterator(remaining.begin() + static_cast<std::ptrdiff_t>(count)));
  remaining.erase(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(count));
  return taken;
}

TranscriptLine make_line(std::u32string text, Words words, const TranscriptLine& original) {
  // Every line text starts with one space, as decoded lines do. A line without words keeps the
  // original line's times.
  if (text.empty() || text.front() != U' ') text.insert(text.begin(), U' ');
  TranscriptLine line;
  line.text = u32_to_utf8(text);
  line.start = words.empty() ? original.start : words.front().start;
  line.end = words.empty() ? original.end : words.back().end;
  line.words = std::move(words);
  return line;
}

bool blank(const std::u32string& text) {
  // Besides the space, characters 9 to 13 count as blank: tab, line feed, vertical tab, form feed
  // and carriage return.
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c == U' ' || (c >= 9 && c <= 13); });
}

void replace_all(std::u32string& text, const std::u32string& from, const std::u32string& to) {
  // The search resumes after the inserted text, so that text is not scanned again; "...." becomes
  // "…." after one replacement.
  for (std::size_t pos = text.find(from); pos != std::u32string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Every UTF-8 character of a text as one mark.
std::vector<std::string> characters_of(const std::string& text) {
  std::vector<std::string> out;
  // Undecodable bytes become replacement characters, and each one is its own mark.
  for (char32_t c : utf8_to_u32_replace(text)) out.push_back(u32_to_utf8(std::u32string(1, c)));
  return out;
}

}  // namespace

const std::vector<std::string>& default_punctuation_marks() {
  static const std::vector<std::string> marks = {".", "!", "?", "\u2026"};
  return marks;
}

std::vector<std::string> punctuation_marks_from_json(const Json& value) {
  // A text such as ".!?" gives three marks. An array keeps its non-empty strings, and anything
  // else gives no marks.
  if (value.is_string()) return characters_of(value.get<std::string>());
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& mark : value)
      if (mark.is_string() && !mark.get<std::string>().empty()) out.push_back(mark.get<std::string>());
  return out;
}


std::vector<TranscriptLine> split_segment_on_punctuation_marks(const TranscriptLine& segment,
                                                               const std::vector<std::string>& punctuation_marks) {
  if (!has_words(segment)) {
    QLOG_WARNING("The segment contains no word-level timings, so we can't split it on punctuation marks.");
    return {segment};
  }
  std::vector<std::u32string> marks;
  for (const auto& m : punctuation_marks)
    if (!m.empty()) marks.push_back(utf8_to_u32_replace(m));
  std::u32string text = utf8_to_u32_replace(segment.text);
  // Three dots become the ellipsis character, so the default mark list matches them as one mark.
  replace_all(text, U"...", U"\u2026");
  Words remaining = *segment.words;
  std::vector<TranscriptLine> lines;
  while (true) {
    std::size_t cut = std::u32string::npos;
    for (const auto& mark : marks) {
      const std::size_t pos = text.find(mark);
      // The cut goes after whichever mark ends earliest in the text. In " Hi. Bye?" the cut comes
      // after the "." at position 4.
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
    Words words = take_words(remaining, first);
    if (!first.empty()) lines.push_back(make_line(first, std::move(words), segment));
    // The rest keeps its leading space, which make_line then uses instead of adding one.
    text = text.substr(cut);
  }
  // The words left over from the cuts go with any text after the last mark to form the final line.
  if (!blank(text)) lines.push_back(make_line(text, std::move(remaining), segment));
  return lines;
}

std::vector<TranscriptLine> split_segment_by_word_limits(const TranscriptLine& segment,
                                                         std::optional<long long> max_words,
                                                         std::optional<long long> max_chars) {
  if (!max_words && !max_chars) return {segment};
  if (!has_words(segment)) {
    QLOG_WARNING("Segment does not contain words-level timings. Cannot split segment by word or character limit.");
    return {segment};
  }
  std::u32string text = utf8_to_u32_replace(segment.text);
  Words remaining = *segment.words;
  const auto initial_words = static_cast<long long>(remaining.size());
  std::vector<TranscriptLine> lines;
  // With a character limit, cutting goes on until the text fits or no space is left to cut at.
  // With only a word limit, it goes on until fewer spaces than the limit remain after the start.
  while ((max_chars && static_cast<long long>(text.size()) > *max_chars) || (max_words && initial_words > *max_words)) {
    std::size_t cut = std::u32string::npos;
    if (max_chars) {
      const auto limit = static_cast<std::size_t>(*max_chars);
      // Takes the last space before position limit, so the first part has at most limit-1
      // characters; without one, it takes the first space after the limit, giving a longer line.
      // Example with limit 10 and " one two three four": the space at 8 gives " one two" and
      // leaves "three four", which fits.
      if (limit > 0) cut = text.rfind(U' ', limit - 1);
      if (cut == std::u32string::npos) cut = text.find(U' ', limit);
    } else {
      long long seen = 0;
      // Spaces are counted from index 1, so the leading space is not counted. With max_words 2, "
      // a b c" is cut at its second such space, giving " a b".
      for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == U' ' && ++seen == *max_words) {
          cut = i;
          break;
        }
    }
    if (cut == std::u32string::npos) break;
    const std::u32string first = text.substr(0, cut);
    Words words = take_words(remaining, first);
    if (!first.empty()) lines.push_back(make_line(first, std::move(words), segment));
    // The space at the cut is dropped; make_line puts a leading space back.
    text = text.substr(cut + 1);
  }
  if (!blank(text)) lines.push_back(make_line(text, std::move(remaining), segment));
  return lines;
}

std::vector<TranscriptLine> split_segments(const std::vector<TranscriptLine>& segments,
                                           const TranscriptionSettings& settings,
                                           const std::vector<std::string>& punctuation_marks) {
  // Word timing is on for all lines of a result or for none.
  if (segments.empty() || !segments.front().words) {
    QLOG_DEBUG("No word-level timings available, so we can't split the segments.");
    return segments;
  }
  std::vector<TranscriptLine> lines = segments;
  // Each pass replaces the whole list, so the limit pass sees the lines the punctuation pass made.
  auto split_each = [&lines](const auto& split) {
    std::vector<TranscriptLine> out;
    for (const auto& line : lines)
      for (auto& piece : split(line)) out.push_back(std::move(piece));
    lines = std::move(out);
  };
  if (settings.split_on_punctuation_marks) {
    QLOG_DEBUG("Splitting segments on pre-defined punctuation marks...");
    split_each([&](const TranscriptLine& line) { return split_segment_on_punctuation_marks(line, punctuation_marks); });
  }
  // Zero or negative limits count as unset.
  auto usable = [](std::optional<long long> limit) { return limit && *limit >= 1 ? limit : std::nullopt; };
  const auto max_words = usable(settings.max_words_per_segment);
  const auto max_chars = usable(settings.max_chars_per_segment);
  if (max_words || max_chars) {
    QLOG_DEBUG("Splitting segments on word/character limits...");
    split_each([&](const TranscriptLine& line) { return split_segment_by_word_limits(line, max_words, max_chars); });
  }
  return lines;
}

WhisperLoopResult post_process_whisper_result(WhisperLoopResult result, const TranscriptionSettings& settings,
                                              const std::vector<std::string>& punctuation_marks) {
  std::vector<TranscriptLine> lines = split_segments(result.segments, settings, punctuation_marks);

  std::optional<double> gap = settings.prevent_short_gaps;
  // A zero or negative gap setting turns gap closing off.
  if (gap && *gap <= 0) gap.reset();
  if (gap) QLOG_DEBUG("Filling gaps shorter than {}s in the result...", *gap);
  const bool remove_words = settings.remove_word_timestamps();

  std::vector<TranscriptLine> kept;
  kept.reserve(lines.size());
  for (auto& line : lines) {
    if (line.text.empty()) continue;
    // Word timings are removed only after splitting, which needs them.
    if (remove_words) line.words.reset();
    // The previous line is stretched to this line's start when the gap is below the setting. With
    // 0.5, a previous end of 3.0 and a start of 3.3 give that line the end 3.3. A line starting
    // before the previous end also moves that end back to its start.
    if (gap && !kept.empty() && line.start - kept.back().end < *gap) kept.back().end = line.start;
    kept.push_back(std::move(line));
  }
  result.segments = std::move(kept);
  return result;
}

}  // namespace vantrel
