#include "core/text_analysis/language_detection.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include "core/logger.h"

namespace vantrel::text_analysis {

std::optional<std::string> detect_language_code(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  CLD2::Language top3[3];
  int percent3[3];
  double scores3[3];
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  const CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  // The extended form may answer "unknown" instead of defaulting to English,
  // so a text in no language we know is not guessed.
  const CLD2::Language lang = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text.data(), static_cast<int>(text.size()), true, &hints, 0, top3, percent3, scores3, nullptr, &text_bytes,
      &reliable, &valid_prefix);
  if (valid_prefix < static_cast<int>(text.size())) {
    QLOG_WARNING("Cannot detect the language: the text is not valid UTF-8.");
    return std::nullopt;
  }
  if (lang == CLD2::UNKNOWN_LANGUAGE || lang == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
  std::string code = CLD2::LanguageCode(lang);
  // Script variants ("zh-Hant", "sr-ME") keep the language part.
  if (auto dash = code.find('-'); dash != std::string::npos) code.resize(dash);
  if (code.empty() || code == "un" || code == "xx") return std::nullopt;
  if (!reliable) QLOG_DEBUG("Language detection is unsure: {} ({}% of the text).", code, percent3[0]);
  return code;
}

}  // namespace vantrel::text_analysis
