/*
 * Holds a fixed table of language codes and English names whose order is the order of the model's
 * language tokens, and small lookups over it. whisper_language_code maps a code, a name or one of
 * a few alternative names to a table code; whisper_language_name maps a code back to its name;
 * get_whisper_available_languages lists every name in sorted order. All lookups are linear scans
 * over the same table.
 */
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::models {

// Whisper's languages in token order: the n-th language token of a model is
// the n-th entry. Models before large-v3 know the first 99.
inline const std::vector<std::pair<std::string_view, std::string_view>>& whisper_languages() {
  // Built once on the first call; the entries are views of string literals, so the returned
  // references stay valid for the program's lifetime. An entry's position is its language token's
  // offset, so entries must never be reordered or inserted in the middle.
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"en", "english"},   {"zh", "chinese"},    {"de", "german"},         {"es", "spanish"},
      {"ru", "russian"},   {"ko", "korean"},     {"fr", "french"},         {"ja", "japanese"},
      {"pt", "portuguese"}, {"tr", "turkish"},   {"pl", "polish"},         {"ca", "catalan"},
      {"nl", "dutch"},     {"ar", "arabic"},     {"sv", "swedish"},        {"it", "italian"},
      {"id", "indonesian"}, {"hi", "hindi"},     {"fi", "finnish"},        {"vi", "vietnamese"},
      {"he", "hebrew"},    {"uk", "ukrainian"},  {"el", "greek"},          {"ms", "malay"},
      {"cs", "czech"},     {"ro", "romanian"},   {"da", "danish"},         {"hu", "hungarian"},
      {"ta", "tamil"},     {"no", "norwegian"},  {"th", "thai"},           {"ur", "urdu"},
      {"hr", "croatian"},  {"bg", "bulgarian"},  {"lt", "lithuanian"},     {"la", "latin"},
      {"mi", "maori"},     {"ml", "malayalam"},  {"cy", "welsh"},          {"sk", "slovak"},
      {"te", "telugu"},    {"fa", "persian"},    {"lv", "latvian"},        {"bn", "bengali"},
      {"sr", "serbian"},   {"az", "azerbaijani"}, {"sl", "slovenian"},     {"kn", "kannada"},
      {"et", "estonian"},  {"mk", "macedonian"}, {"br", "breton"},         {"eu", "basque"},
      {"is", "icelandic"}, {"hy", "armenian"},   {"ne", "nepali"},         {"mn", "mongolian"},
      {"bs", "bosnian"},   {"kk", "kazakh"},     {"sq", "albanian"},       {"sw", "swahili"},
      {"gl", "galician"},  {"mr", "marathi"},    {"pa", "punjabi"},        {"si", "sinhala"},
      {"km", "khmer"},     {"sn", "shona"},      {"yo", "yoruba"},         {"so", "somali"},
      {"af", "afrikaans"}, {"oc", "occitan"},    {"ka", "georgian"},       {"be", "belarusian"},
      {"tg", "tajik"},     {"sd", "sindhi"},     {"gu", "gujarati"},       {"am", "amharic"},
      {"yi", "yiddish"},   {"lo", "lao"},        {"uz", "uzbek"},          {"fo", "faroese"},
      {"ht", "haitian creole"}, {"ps", "pashto"}, {"tk", "turkmen"},       {"nn", "nynorsk"},
      {"mt", "maltese"},   {"sa", "sanskrit"},   {"lb", "luxembourgish"},  {"my", "myanmar"},
      {"bo", "tibetan"},   {"tl", "tagalog"},    {"mg", "malagasy"},       {"as", "assamese"},
      {"tt", "tatar"},     {"haw", "hawaiian"},  {"ln", "lingala"},        {"ha", "hausa"},
      {"ba", "bashkir"},   {"jw", "javanese"},   {"su", "sundanese"},      {"yue", "cantonese"},
  };
  return table;
}

// The language code for a code or an English language name (any case, with
// the usual alternative names); absent when unknown.
inline std::optional<std::string> whisper_language_code(std::string_view code_or_name) {
  // Lowercased once up front; the cast to unsigned char keeps tolower defined for bytes above 127.
  // No whitespace is trimmed, so " en" is unknown.
  std::string key(code_or_name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Codes and names are tried first, in table order, and the table's own code is returned, so
  // "English" and "EN" both give "en".
  for (const auto& [code, name] : whisper_languages())
    if (key == code || key == name) return std::string(code);
  // Alternative names are tried only after the table misses, and each maps to a code present in
  // the table.
  static const std::pair<std::string_view, std::string_view> aliases[] = {
      {"burmese", "my"},   {"valencian", "ca"}, {"flemish", "nl"},   {"haitian", "ht"},
      {"letzeburgesch", "lb"}, {"pushto", "ps"}, {"panjabi", "pa"}, {"moldavian", "ro"},
      {"moldovan", "ro"}, {"sinhalese", "si"}, {"castilian", "es"}, {"mandarin", "zh"},
  };
  for (const auto& [alias, code] : aliases)
    if (key == alias) return std::string(code);
  return std::nullopt;
}

// The English name of a language code ("" when unknown).
inline std::string whisper_language_name(std::string_view code) {
  // Matches the code exactly and case-sensitively, unlike whisper_language_code: "EN" gives the
  // empty string.
  for (const auto& [c, name] : whisper_languages())
    if (c == code) return std::string(name);
  return {};
}

// Language names, sorted alphabetically (the ingest form's list).
inline std::vector<std::string> get_whisper_available_languages() {
  // Names are all lowercase, so byte order is alphabetical order; the list covers the whole table,
  // whatever a given model supports.
  std::vector<std::string> names;
  for (const auto& [code, name] : whisper_languages()) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vantrel::models
