#pragma once
// What the sentence merging reads from a text: tokens with a universal
// part-of-speech tag, an entity type and sentence marks. Any tagger that
// fills these serves; the built-in one and a scripted one for tests exist.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::text_analysis {

struct GrammarToken {
  std::string text;
  std::string pos;       // universal tag: "CCONJ", "PUNCT", "DET", "SPACE", "SYM", "INTJ", "ADV", "ADJ", "NOUN"...
  std::string ent_type;  // "PERSON", "ORG", "GPE"... or empty outside an entity
  bool is_sent_start = false;
  bool is_sent_end = false;
};

class GrammarModel {
 public:
  virtual ~GrammarModel() = default;
  // The model id ("en_builtin_rules_sm"); it enters the analysis cache key.
  virtual std::string name() const = 0;
  virtual std::string language() const = 0;
  // Human words for the log: which tagger this is.
  virtual std::string backend_description() const = 0;
  // Must be safe to call from several threads at once.
  virtual std::vector<GrammarToken> analyse(std::string_view text) const = 0;
};

using GrammarModelPtr = std::shared_ptr<const GrammarModel>;

// Tokens given in advance for each text, so the merging rules can be tested
// with exact tags. A script is blank-separated tokens "text/POS" or
// "text/POS/ENT"; a leading "^" marks a sentence start and a trailing "$" a
// sentence end ("^Oh/INTJ ,/PUNCT beautiful/ADJ !/PUNCT$").
class ScriptedGrammarModel : public GrammarModel {
 public:
  explicit ScriptedGrammarModel(std::string name = "xx_scripted_sm", std::string language = "xx");

  void script(const std::string& text, const std::string& tokens);
  static std::vector<GrammarToken> parse_script(const std::string& tokens);

  std::string name() const override { return name_; }
  std::string language() const override { return language_; }
  std::string backend_description() const override { return "scripted tokens"; }
  // A text without a script gives no tokens (and an error line).
  std::vector<GrammarToken> analyse(std::string_view text) const override;
  // How many texts were analysed so far.
  std::size_t calls() const;

 private:
  std::string name_;
  std::string language_;
  std::map<std::string, std::vector<GrammarToken>, std::less<>> scripts_;
  mutable std::mutex mutex_;
  mutable std::size_t calls_ = 0;
};

// Capital letters only: at least one cased letter and none in lower case
// ("I", "NASA", "U.S."), as the merging rules read "written in capitals".
bool is_all_capitals(std::string_view text);

// The built-in rule tagger for a language with word lists; absent for any
// other language.
GrammarModelPtr make_builtin_grammar(const std::string& language);
// The languages the built-in tagger has word lists for, sorted.
std::vector<std::string> builtin_grammar_languages();
// The built-in model id for a language: "{lang}_builtin_rules_sm".
std::string builtin_grammar_name(const std::string& language);

}  // namespace vantrel::text_analysis
