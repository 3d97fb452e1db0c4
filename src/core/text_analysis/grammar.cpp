/*
 * Implements the test tagger, whose analyse returns the token lists that script() prepared for
 * exact texts, and builds built-in model names. The scripts and the call counter sit behind one
 * mutex.
 */
#include "core/text_analysis/grammar.h"

#include <sstream>

#include "core/logger.h"

namespace vantrel::text_analysis {

ScriptedGrammarModel::ScriptedGrammarModel(std::string name, std::string language)
    : name_(std::move(name)), language_(std::move(language)) {}

std::vector<GrammarToken> ScriptedGrammarModel::parse_script(const std::string& tokens) {
  std::vector<GrammarToken> out;
  std::istringstream in(tokens);
  std::string item;
  while (in >> item) {
    GrammarToken token;
    // The size checks keep a lone "^" or "$" as token text; "^$" keeps only the start mark and
    // leaves the text "$".
    if (item.size() > 1 && item.front() == '^') {
      token.is_sent_start = true;
      item.erase(0, 1);
    }
    if (item.size() > 1 && item.back() == '$') {
      token.is_sent_end = true;
      item.pop_back();
    }
    // The tag follows the last-but-one or last "/", so a token may itself be "/".
    const auto slash = item.find('/', 1);
    if (slash == std::string::npos) {
      token.text = item;
    } else {
      token.text = item.substr(0, slash);
      std::string rest = item.substr(slash + 1);
      const auto ent = rest.find('/');
      token.pos = rest.substr(0, ent);
      if (ent != std::string::npos) token.ent_type = rest.substr(ent + 1);
    }
    out.push_back(std::move(token));
  }
  return out;
}

void ScriptedGrammarModel::script(const std::string& text, const std::string& tokens) {
  std::lock_guard lock(mutex_);
  scripts_[text] = parse_script(tokens);
}

std::vector<GrammarToken> ScriptedGrammarModel::analyse(std::string_view text) const {
  std::lock_guard lock(mutex_);
  // Every call counts, including calls for texts that have no script.
  ++calls_;
  auto it = scripts_.find(text);
  if (it == scripts_.end()) {
    QLOG_ERROR("No scripted tokens for the text \"{}\".", text);
    return {};
  }
  return it->second;
}

std::size_t ScriptedGrammarModel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string builtin_grammar_name(const std::string& language) { return language + "_builtin_rules_sm"; }

}  // namespace vantrel::text_analysis
