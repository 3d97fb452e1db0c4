// The built-in rule tagger: word lists and a few suffixes for the tags the
// sentence merging reads, entities from capitals and a small gazetteer,
// sentence marks from punctuation and capitals. It does not tag verbs or
// nouns properly (unknown words are NOUN, or PROPN when capitalised inside a
// sentence); nothing in the merging reads those.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "core/text_analysis/builtin_word_lists.h"
#include "core/text_analysis/grammar.h"

namespace vantrel::text_analysis {
namespace {

// Decodes UTF-8 into code points; U8_NEXT yields a negative value for an ill-formed sequence,
// which is stored as U+FFFD so later checks see an ordinary character.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// Encodes one code point into at most four bytes; a value that cannot be encoded is dropped rather
// than written.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

bool is_punct_cp(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_symbol_cp(UChar32 c) {
  switch (u_charType(c)) {
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool is_space_cp(UChar32 c) { return u_isUWhiteSpace(c); }

// Lower case, with Romanian's cedilla letters folded to the comma forms the
// word lists use.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (UChar32 c : code_points(s)) {
    c = u_tolower(c);
    if (c == 0x015F) c = 0x0219;  // ş -> ș
    if (c == 0x0163) c = 0x021B;  // ţ -> ț
    // The typographic apostrophe becomes ASCII, so both spellings of a word find the same list
    // entry.
    if (c == 0x2019) c = '\'';
    append_utf8(out, c);
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Capital letters only (at least one cased letter, none lower case): "I",
// "NASA", "U.S.".
bool all_capitals(std::string_view s) {
  bool cased = false;
  for (UChar32 c : code_points(s)) {
    if (u_islower(c)) return false;
    // Title-case letters count as capitals; digits and marks neither count nor disqualify, so
    // "U.S." passes and "123" fails for want of a cased letter.
    if (u_isupper(c) || u_istitle(c)) cased = true;
  }
  return cased;
}

// Looks past leading marks to the first letter and reports whether it is lower case; a digit
// first, or no letters at all, gives false, so "“and" is lower but "3rd" is not.
bool starts_lower(std::string_view s) {
  for (UChar32 c : code_points(s)) {
    if (u_isalpha(c)) return u_islower(c);
    if (u_isdigit(c)) return false;
  }
  return false;
}

// Unlike starts_lower, only the very first code point is checked: "“Hello" does not start upper,
// because its opening quote is not a letter.
bool starts_upper(std::string_view s) {
  for (UChar32 c : code_points(s)) {
    if (u_isalpha(c)) return u_isupper(c) || u_istitle(c);
    return false;
  }
  return false;
}

std::size_t letter_count(std::string_view s) {
  std::size_t n = 0;
  for (UChar32 c : code_points(s)) n += u_isalpha(c) ? 1 : 0;
  return n;
}

// Splits a whitespace-separated word list into a sorted set; a null list gives an empty set.
std::set<std::string> split_words(const char* list) {
  std::set<std::string> out;
  std::istringstream in(list ? list : "");
  std::string w;
  while (in >> w) out.insert(w);
  return out;
}

// Names the tagger knows whatever the language: exact spelling (or all
// capitals) of one to three words.
const std::unordered_map<std::string, std::string>& gazetteer() {
  // Built once on first use (static initialisation is thread-safe) and never destroyed, so the
  // returned reference stays valid even during static destruction.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>;
    const std::pair<const char*, const char*> groups[] = {
        {"GPE",
         "America|United States|USA|US|U.S.|UK|U.K.|Britain|Great Britain|England|Scotland|Ireland|Wales|"
         "France|Germany|Deutschland|Spain|España|Italy|Italia|Portugal|Netherlands|Holland|Nederland|"
         "Romania|România|Rumänien|Belgium|Austria|Switzerland|Poland|Greece|Sweden|Norway|Denmark|Finland|"
         "Russia|Ukraine|China|Japan|India|Canada|Mexico|México|Brazil|Brasil|Argentina|Australia|Egypt|"
         "Israel|Turkey|Africa|London|Paris|Berlin|Madrid|Barcelona|Rome|Roma|Milan|Milano|Lisbon|Lisboa|"
         "Amsterdam|Rotterdam|Brussels|Vienna|Wien|Munich|München|Hamburg|Bucharest|București|Prague|Moscow|"
         "Tokyo|Beijing|New York|New York City|NYC|Los Angeles|LA|San Francisco|Chicago|Boston|Washington|"
         "Hollywood|Texas|California|Florida|Toronto|Sydney|Dublin|Edinburgh|Geneva|Zurich|Marseille|Lyon|"
         "Porto|Rio de Janeiro|São Paulo|Buenos Aires"},
        {"LOC",
         "Europe|Asia|Antarctica|Atlantic|Pacific|Mediterranean|Alps|Sahara|Amazon|Danube|Rhine|Thames|Seine|"
         "Himalayas|North Pole|South Pole|Middle East|Arctic"},
        {"NORP",
         "American|Americans|British|English|French|German|Germans|Spanish|Spaniards|Italian|Italians|"
         "Portuguese|Dutch|Romanian|Romanians|European|Europeans|Russian|Russians|Chinese|Japanese|Indian|"
         "Indians|Canadian|Canadians|Mexican|Mexicans|Brazilian|Brazilians|Christian|Christians|Muslim|"
         "Muslims|Jewish|Catholic|Catholics|Protestant|Democrats|Republicans|Democratic|Republican"},
        {"ORG",
         "NASA|FBI|CIA|NSA|UN|UNESCO|UNICEF|EU|NATO|WHO|BBC|CNN|NBC|CBS|ABC|HBO|NPR|ARD|ZDF|RAI|Google|Apple|"
         "Microsoft|Amazon|Netflix|Facebook|Meta|IBM|Sony|Disney|Congress|Senate|Parliament|Bundestag|"
         "Harvard|Oxford|Cambridge|MIT|Stanford|Red Cross|White House|Pentagon|Kremlin"},
        {"PRODUCT", "iPhone|iPad|Macbook|Windows|Android|PlayStation|Xbox|Boeing|Airbus|Tesla"},
        {"EVENT",
         "Olympics|Olympic Games|World Cup|World War|Second World War|First World War|Super Bowl|Oscars|"
         "Cannes|Brexit|Holocaust|Renaissance"},
    };
    // emplace keeps the first entry for a name listed twice, so earlier groups win: Amazon is LOC,
    // not ORG.
    for (const auto& [type, names] : groups) {
      std::string item;
      std::istringstream in(names);
      while (std::getline(in, item, '|')) t->emplace(item, type);
    }
    return t;
  }();
  return *table;
}

std::string upper(std::string_view s) {
  std::string out;
  for (UChar32 c : code_points(s)) append_utf8(out, u_toupper(c));
  return out;
}

// The gazetteer keyed by its names in capitals, so "NEW YORK" finds the same type as "New York".
const std::unordered_map<std::string, std::string>& gazetteer_upper() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>;
    for (const auto& [name, type] : gazetteer()) t->emplace(upper(name), type);
    return t;
  }();
  return *table;
}

// Exact spelling is tried first, then the all-capitals form; a variant such as "new york" matches
// neither.
std::optional<std::string> gazetteer_type(const std::string& name) {
  if (auto it = gazetteer().find(name); it != gazetteer().end()) return it->second;
  if (auto it = gazetteer_upper().find(name); it != gazetteer_upper().end()) return it->second;
  return std::nullopt;
}

// Marks that end a sentence when a word follows them.
const std::set<std::string> kFinalPunct = {".", "!", "?", "...", "…", "?!", "!?", "。", "！", "？", "‽"};
// Closing quotes and brackets that may stand between a final mark and the next word.
const std::set<std::string> kClosingPunct = {"\"", "'", "”", "’", "»", "›", ")", "]", "}"};
// Marks that leave the text's last sentence open when the text stops on them.
const std::set<std::string> kContinuingEnd = {",", ";", ":", "-", "–", "—", "(", "[", "{", "“", "„", "«",
                                              "‘", "‚", "‹", "/", "\\", "&", "+"};
// Marks that, when they open the text, show it continues an earlier sentence.
const std::set<std::string> kContinuingStart = {"...", "…", "-", "–", "—"};

class BuiltinGrammar : public GrammarModel {
 public:
  explicit BuiltinGrammar(const WordLists& lists) : lists_(lists) {
    // The list order is the priority: emplace keeps a word's first tag, so a word in both the
    // CCONJ and ADV lists is CCONJ.
    const char* ordered[][2] = {{"CCONJ", lists.cconj}, {"DET", lists.det},   {"PRON", lists.pron},
                                {"AUX", lists.aux},     {"ADP", lists.adp},   {"SCONJ", lists.sconj},
                                {"ADV", lists.adv},     {"ADJ", lists.adj}};
    for (const auto& [tag, list] : ordered) {
      for (const auto& w : split_words(list)) tags_.emplace(w, tag);
    }
    intj_ = split_words(lists.intj);
    adv_suffixes_ = split_words(lists.adv_suffixes);
    adj_suffixes_ = split_words(lists.adj_suffixes);
    exceptions_ = split_words(lists.suffix_exceptions);
    titles_ = split_words(lists.titles);
    // Abbreviations keep their full stop.
    for (const auto& t : titles_) abbreviations_.insert(t);
    // Fixed abbreviations, lower case and without their final stop, in the form split_chunk
    // compares them.
    for (const char* a : {"etc", "vs", "e.g", "i.e", "approx", "no", "nr", "st", "jr", "sr", "z.b", "bzw", "usw",
                          "ca", "p.ex", "ecc"}) {
      abbreviations_.insert(a);
    }
  }

  std::string name() const override { return builtin_grammar_name(lists_.language); }
  std::string language() const override { return lists_.language; }
  std::string backend_description() const override {
    return std::string("built-in rule tagger (word lists for \"") + lists_.language +
           "\", entities from capitals and a gazetteer, sentences from punctuation)";
  }

  // The order matters: tag needs the split tokens, mark_sentences skips tokens by their PUNCT and
  // SPACE tags, and find_entities relies on the PROPN tags set by tag.
  std::vector<GrammarToken> analyse(std::string_view text) const override {
    std::vector<GrammarToken> tokens = tokenize(text);
    tag(tokens);
    mark_sentences(tokens);
    find_entities(tokens);
    return tokens;
  }

 private:
  // Splits on whitespace into chunks, each broken further by split_chunk. Example: "a  b" with two
  // blanks gives "a", " ", "b", while "a b" gives just "a", "b"; whitespace before the first chunk
  // is kept whole.
  std::vector<GrammarToken> tokenize(std::string_view text) const {
    std::vector<GrammarToken> out;
    const auto cps = code_points(text);
    std::size_t i = 0;
    bool first = true;
    while (i < cps.size()) {
      std::size_t j = i;
      while (j < cps.size() && is_space_cp(cps[j])) ++j;
      // One blank separates tokens; more whitespace is a token of its own.
      if (j > i && (first || j - i > 1 || cps[i] != ' ')) {
        GrammarToken space;
        // Before the first chunk all whitespace is kept; elsewhere a leading blank is the
        // separator and is dropped, while a single tab or newline is kept as it is.
        for (std::size_t k = first ? i : i + (cps[i] == ' ' ? 1 : 0); k < j; ++k) append_utf8(space.text, cps[k]);
        if (!space.text.empty()) {
          space.pos = "SPACE";
          out.push_back(std::move(space));
        }
      }
      first = false;
      i = j;
      if (i >= cps.size()) break;
      while (j < cps.size() && !is_space_cp(cps[j])) ++j;
      split_chunk(std::vector<UChar32>(cps.begin() + static_cast<long>(i), cps.begin() + static_cast<long>(j)), out);
      i = j;
    }
    return out;
  }

  static bool edge_char(UChar32 c) { return is_punct_cp(c) || is_symbol_cp(c); }

  // Peels punctuation and symbols off both ends of one whitespace-free chunk: leading marks are
  // emitted at once, trailing ones are gathered in reverse into tail and appended after the word,
  // which restores their order.
  void split_chunk(const std::vector<UChar32>& chunk, std::vector<GrammarToken>& out) const {
    std::size_t b = 0, e = chunk.size();
    auto text_of = [&](std::size_t from, std::size_t to) {
      std::string s;
      for (std::size_t k = from; k < to; ++k) append_utf8(s, chunk[k]);
      return s;
    };
    // Leading marks: a run of full stops is one token ("...and").
    while (b < e && edge_char(chunk[b])) {
      std::size_t k = b + 1;
      if (chunk[b] == '.') {
        while (k < e && chunk[k] == '.') ++k;
      }
      out.push_back(GrammarToken{text_of(b, k), "", "", false, false});
      b = k;
    }
    std::vector<GrammarToken> tail;
    while (e > b && edge_char(chunk[e - 1])) {
      std::size_t k = e - 1;
      // A run of full stops is one token, so "end..." gives "end" and "...". A single stop stays
      // on the word when the word is a known abbreviation or already holds a stop: "Mr." and
      // "U.S." stay whole, while "done." splits.
      if (chunk[k] == '.') {
        while (k > b && chunk[k - 1] == '.') --k;
        // "Mr." and "U.S." keep their full stop when it is a single one.
        if (e - k == 1 && k > b) {
          const std::string word = lower(text_of(b, k));
          if (abbreviations_.count(word) || word.find('.') != std::string::npos) break;
        }
      }
      tail.push_back(GrammarToken{text_of(k, e), "", "", false, false});
      e = k;
    }
    if (e > b) {
      // English contractions split as "I" + "'m", "do" + "n't", so "I'm" opens
      // with a word in capitals.
      std::size_t split = e;
      if (std::strcmp(lists_.language, "en") == 0) {
        for (std::size_t k = b + 1; k < e; ++k) {
          // Only the first apostrophe is looked at; the loop ends there whether or not a suffix
          // matched.
          if (chunk[k] != '\'' && chunk[k] != 0x2019) continue;
          const std::string rest = lower(text_of(k, e));
          if (rest == "'s" || rest == "'re" || rest == "'ve" || rest == "'ll" || rest == "'d" || rest == "'m") {
            split = k;
          } else if (rest == "'t" && k > b + 1 && (chunk[k - 1] == 'n' || chunk[k - 1] == 'N')) {
            split = k - 1;
          }
          break;
        }
      }
      out.push_back(GrammarToken{text_of(b, split), "", "", false, false});
      if (split < e) out.push_back(GrammarToken{text_of(split, e), "", "", false, false});
    }
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) out.push_back(std::move(*it));
  }

  // Checks the word lists before the suffixes; an entry in the exceptions list blocks suffix
  // guessing and leaves the tag empty, as does no match at all. A suffix counts only when the word
  // has more than two letters beyond the suffix's byte length, so a two-byte suffix needs a
  // five-letter word.
  std::string word_tag(const std::string& word_lower) const {
    if (auto it = tags_.find(word_lower); it != tags_.end()) return it->second;
    if (intj_.count(word_lower)) return "INTJ";
    if (exceptions_.count(word_lower)) return "";
    const std::size_t letters = letter_count(word_lower);
    for (const auto& s : adv_suffixes_) {
      if (letters > s.size() + 2 && ends_with(word_lower, s)) return "ADV";
    }
    for (const auto& s : adj_suffixes_) {
      if (letters > s.size() + 2 && ends_with(word_lower, s)) return "ADJ";
    }
    return "";
  }

  void tag(std::vector<GrammarToken>& tokens) const {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& t = tokens[i];
      if (!t.pos.empty()) continue;  // SPACE
      const auto cps = code_points(t.text);
      // Text that is all punctuation becomes PUNCT, a mix with symbols becomes SYM, and text
      // opening with a digit becomes NUM; split_chunk never emits empty text, so front() is always
      // valid here.
      const bool all_punct = std::all_of(cps.begin(), cps.end(), is_punct_cp);
      const bool all_edge = std::all_of(cps.begin(), cps.end(), edge_char);
      if (all_punct) {
        t.pos = "PUNCT";
      } else if (all_edge) {
        t.pos = "SYM";
      } else if (u_isdigit(cps.front())) {
        t.pos = "NUM";
      }
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& t = tokens[i];
      if (!t.pos.empty()) continue;
      const std::string w = lower(t.text);
      std::string pos = word_tag(w);
      // "Well," and "No!" are interjections; "well done" and "no time" are not.
      if (intj_.count(w) && pos != "INTJ") {
        std::size_t k = i + 1;
        while (k < tokens.size() && tokens[k].pos == "SPACE") ++k;
        if (k == tokens.size() || tokens[k].pos == "PUNCT") pos = "INTJ";
      }
      if (pos.empty()) {
        // A capitalised word opening a sentence, or any word in a language whose nouns are written
        // with capitals, is not taken as a name and falls back to NOUN.
        const bool sentence_initial = i == 0 || is_after_final(tokens, i);
        pos = (starts_upper(t.text) && !sentence_initial && !lists_.nouns_capitalised) ? "PROPN" : "NOUN";
      }
      t.pos = pos;
    }
  }

  // Whether token i is the first word after a sentence-final mark (closing
  // quotes and brackets between them).
  static bool is_after_final(const std::vector<GrammarToken>& tokens, std::size_t i) {
    std::size_t k = i;
    while (k > 0) {
      const auto& prev = tokens[k - 1];
      if (prev.pos == "SPACE" || kClosingPunct.count(prev.text)) {
        --k;
        continue;
      }
      return kFinalPunct.count(prev.text) > 0;
    }
    return false;
  }

  // Sets is_sent_start and is_sent_end on the tokens; PUNCT and SPACE tokens are never marked as
  // starting a sentence.
  void mark_sentences(std::vector<GrammarToken>& tokens) const {
    std::size_t first = 0;
    while (first < tokens.size() && tokens[first].pos == "SPACE") ++first;
    if (first == tokens.size()) return;
    // A text that opens in lower case or with a trailing-on mark ("...and")
    // continues a sentence begun elsewhere.
    tokens[first].is_sent_start = !starts_lower(tokens[first].text) && !kContinuingStart.count(tokens[first].text);
    for (std::size_t i = first + 1; i < tokens.size(); ++i) {
      if (tokens[i].pos == "SPACE" || tokens[i].pos == "PUNCT") continue;
      // A word after a final mark starts a sentence unless it begins in lower case, so a number
      // does start one. The end flag goes on the last non-space token before the word, which may
      // be a closing quote: in 'Go." Then' the quote ends the sentence.
      if (is_after_final(tokens, i) && !starts_lower(tokens[i].text)) {
        tokens[i].is_sent_start = true;
        std::size_t k = i;
        while (k > 0 && tokens[k - 1].pos == "SPACE") --k;
        if (k > 0) tokens[k - 1].is_sent_end = true;
      }
    }
    std::size_t last = tokens.size();
    while (last > 0 && tokens[last - 1].pos == "SPACE") --last;
    // The end of the text ends a sentence unless it stops on a mark that
    // leads on (a comma, a colon, a dash).
    if (last > 0) tokens[last - 1].is_sent_end = !kContinuingEnd.count(tokens[last - 1].text);
  }

  // Walks capitalised word tokens and tries, in order, a gazetteer match, an acronym, a title
  // followed by names, and a run of in-sentence PROPN words; a token claimed by one rule is
  // skipped by the rest.
  void find_entities(std::vector<GrammarToken>& tokens) const {
    for (std::size_t i = 0; i < tokens.size();) {
      if (tokens[i].pos == "PUNCT" || tokens[i].pos == "SPACE" || tokens[i].pos == "SYM" || !starts_upper(tokens[i].text)) {
        ++i;
        continue;
      }
      // The longest gazetteer name starting here (words joined by one blank).
      std::size_t matched = 0;
      std::string type;
      std::string joined;
      // Tries up to four tokens. A single blank makes no token, so "New York" is two adjacent
      // tokens joined here with one space, while extra whitespace (a SPACE token) or punctuation
      // other than a lone full stop ends the attempt; the longest match wins.
      for (std::size_t n = 1, k = i; n <= 4 && k < tokens.size(); ++n, ++k) {
        if (tokens[k].pos == "PUNCT" && tokens[k].text != ".") break;
        if (tokens[k].pos == "SPACE") break;
        if (n > 1) joined += ' ';
        joined += tokens[k].text;
        if (auto found = gazetteer_type(joined)) {
          matched = n;
          type = *found;
        }
      }
      if (matched > 0) {
        for (std::size_t k = i; k < i + matched; ++k) {
          tokens[k].ent_type = type;
          if (tokens[k].pos != "PUNCT") tokens[k].pos = "PROPN";
        }
        i += matched;
        continue;
      }
      const std::string w = lower(tokens[i].text);
      const bool known = tags_.count(w) || intj_.count(w);
      // Words found in the word lists are not acronyms, and "I" fails the two-letter minimum.
      if (!known && all_capitals(tokens[i].text) && letter_count(tokens[i].text) >= 2) {
        tokens[i].ent_type = "ORG";  // an acronym
        tokens[i].pos = "PROPN";
        ++i;
        continue;
      }
      // A title makes a person of the capitalised words after it, also at
      // the start of a sentence ("Mr. Smith", "Frau Weber").
      std::string bare = w;
      // The trailing stop is dropped so that "Mr." and "Mr" look up the same entry.
      if (!bare.empty() && bare.back() == '.') bare.pop_back();
      if (titles_.count(bare)) {
        tokens[i].pos = "PROPN";
        std::size_t k = i + 1;
        // The names run on until punctuation, extra whitespace, a word not starting with a
        // capital, or a token that already has an entity type.
        while (k < tokens.size() && tokens[k].pos != "PUNCT" && tokens[k].pos != "SPACE" && starts_upper(tokens[k].text) &&
               tokens[k].ent_type.empty()) {
          tokens[k].pos = "PROPN";
          tokens[k++].ent_type = "PERSON";
        }
        i = k;
        continue;
      }
      // Only words that tag made PROPN reach this point, that is capitalised words not opening a
      // sentence.
      if (tokens[i].pos == "PROPN") {
        // A run of capitalised words inside a sentence: a name.
        std::size_t k = i;
        while (k < tokens.size() && tokens[k].pos == "PROPN" && tokens[k].ent_type.empty()) tokens[k++].ent_type = "PERSON";
        i = k;
        continue;
      }
      ++i;
    }
  }

  // A reference: the WordLists passed in must outlive the model.
  const WordLists& lists_;
  std::unordered_map<std::string, std::string> tags_;
  std::set<std::string> intj_;
  std::set<std::string> adv_suffixes_;
  std::set<std::string> adj_suffixes_;
  std::set<std::string> exceptions_;
  std::set<std::string> titles_;
  std::set<std::string> abbreviations_;
};

}  // namespace

bool is_all_capitals(std::string_view text) { return all_capitals(text); }

// Models are cached per language under a mutex and shared as const, so repeated calls return the
// same object; an unknown language returns nullptr and is not cached.
GrammarModelPtr make_builtin_grammar(const std::string& language) {
  static std::mutex mutex;
  static std::unordered_map<std::string, GrammarModelPtr> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(language); it != made.end()) return it->second;
  const WordLists* lists = builtin_word_lists(language.c_str());
  if (!lists) return nullptr;
  auto model = std::make_shared<const BuiltinGrammar>(*lists);
  made.emplace(language, model);
  return model;
}

// The language of every entry in the built-in word list table, sorted by name.
std::vector<std::string> builtin_grammar_languages() {
  int count = 0;
  const WordLists* table = builtin_word_lists_table(&count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(table[i].language);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vantrel::text_analysis
