#include <gtest/gtest.h>

#include <sstream>

#include "core/text_analysis/grammar.h"
#include "core/text_analysis/text_analysis.h"

namespace vantrel::text_analysis {
namespace {

// "text/POS/ENT" per token, with ^ and $ for the sentence marks, as the
// scripted tagger reads them, so expectations read like its scripts.
std::string render(const std::vector<GrammarToken>& tokens) {
  std::ostringstream out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (i) out << ' ';
    out << (t.is_sent_start ? "^" : "") << t.text << '/' << t.pos << (t.ent_type.empty() ? "" : "/" + t.ent_type)
        << (t.is_sent_end ? "$" : "");
  }
  return out.str();
}

TEST(BuiltinGrammar, TokensTagsEntitiesAndSentenceMarks) {
  const struct {
    const char* lang;
    const char* text;
    const char* expected;
  } cases[] = {
      {"en", "Oh, beautiful!", "^Oh/INTJ ,/PUNCT beautiful/ADJ !/PUNCT$"},
      {"en", "And then I'm done.", "^And/CCONJ then/ADV I/PRON 'm/AUX done/NOUN ./PUNCT$"},
      {"en", "...and we left,", ".../PUNCT and/CCONJ we/PRON left/NOUN ,/PUNCT"},
      {"en", "Mr. Smith met NASA in New York. Then he left",
       "^Mr./PROPN Smith/PROPN/PERSON met/NOUN NASA/PROPN/ORG in/ADP New/PROPN/GPE York/PROPN/GPE ./PUNCT$ "
       "^Then/ADV he/PRON left/NOUN$"},
      {"en", "It costs $5 & more", "^It/PRON costs/NOUN $/SYM 5/NUM &/PUNCT more/NOUN$"},
      {"en", "well done, well", "well/ADV done/NOUN ,/PUNCT well/INTJ$"},
      {"en", "Dr. Anna Weber called", "^Dr./PROPN Anna/PROPN/PERSON Weber/PROPN/PERSON called/NOUN$"},
      {"de", "Und dann haben wir den Hund gesehen.",
       "^Und/CCONJ dann/ADV haben/AUX wir/PRON den/DET Hund/NOUN gesehen/NOUN ./PUNCT$"},
      {"fr", "Mais c'est magnifique !", "^Mais/CCONJ c'est/NOUN magnifique/ADJ !/PUNCT$"},
      {"es", "¡Ay, qué bonito!", "^¡/PUNCT Ay/INTJ ,/PUNCT qué/NOUN bonito/ADJ !/PUNCT$"},
      {"it", "Ma era davvero bellissimo.", "^Ma/CCONJ era/AUX davvero/ADV bellissimo/ADJ ./PUNCT$"},
      {"pt", "Mas foi realmente lindo.", "^Mas/CCONJ foi/AUX realmente/ADV lindo/ADJ ./PUNCT$"},
      {"nl", "Maar het was echt prachtig.", "^Maar/CCONJ het/DET was/AUX echt/ADV prachtig/ADJ ./PUNCT$"},
      {"ro", "Şi a fost foarte frumos.", "^Şi/CCONJ a/AUX fost/AUX foarte/ADV frumos/ADJ ./PUNCT$"},
  };
  for (const auto& c : cases) {
    auto model = make_builtin_grammar(c.lang);
    ASSERT_TRUE(model) << c.lang;
    EXPECT_EQ(render(model->analyse(c.text)), c.expected) << c.lang << ": " << c.text;
  }
}

TEST(BuiltinGrammar, OnlyLanguagesWithWordLists) {
  EXPECT_EQ(builtin_grammar_languages(), (std::vector<std::string>{"de", "en", "es", "fr", "it", "nl", "pt", "ro"}));
  EXPECT_FALSE(make_builtin_grammar("ja"));
  EXPECT_FALSE(make_builtin_grammar(""));
}

TEST(BuiltinGrammar, MinorSegmentsInEveryLanguage) {
  // Short exclamations are dropped, sentences with content are kept.
  const struct {
    const char* lang;
    const char* minor;
    const char* kept;
  } cases[] = {
      {"en", "Yes, absolutely!", "Yes, we shot it on film."},
      {"de", "Ach, wunderschön!", "Ja, wir haben auf Film gedreht."},
      {"fr", "Oh, magnifique !", "Oui, on a tourné sur pellicule."},
      {"es", "Sí, precioso.", "Sí, lo rodamos en película."},
      {"it", "Oh, bellissimo!", "Sì, abbiamo girato in pellicola."},
      {"pt", "Sim, muito lindo!", "Sim, filmamos em película."},
      {"nl", "Ja, echt prachtig!", "Ja, we hebben op film gedraaid."},
      {"ro", "Da, foarte frumos!", "Da, am filmat pe peliculă."},
  };
  for (const auto& c : cases) {
    auto model = make_builtin_grammar(c.lang);
    AnalysisSegment minor, kept;
    minor.text = c.minor;
    kept.text = c.kept;
    EXPECT_FALSE(TextAnalysis::remove_minor_segments(minor, model, 0.7)) << c.lang << ": " << c.minor;
    EXPECT_TRUE(TextAnalysis::remove_minor_segments(kept, model, 0.7)) << c.lang << ": " << c.kept;
  }
}

TEST(BuiltinGrammar, ScriptedTokensParse) {
  const auto tokens = ScriptedGrammarModel::parse_script("^NASA/PROPN/ORG ,/PUNCT //SYM ok/INTJ$");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(render(tokens), "^NASA/PROPN/ORG ,/PUNCT //SYM ok/INTJ$");
}

}  // namespace
}  // namespace vantrel::text_analysis
