#include "core/text_analysis/language_detection.h"

#include <gtest/gtest.h>

namespace vantrel::text_analysis {
namespace {

TEST(LanguageDetection, TwelveLanguagesFromInterviewSentences) {
  const struct {
    const char* lang;
    const char* text;
  } cases[] = {
      {"en", "We shot the whole scene in one take because the light was going. Nobody expected it to work."},
      {"de", "Wir haben die ganze Szene in einer Einstellung gedreht, weil das Licht schon schwächer wurde. "
             "Niemand hat erwartet, dass es funktioniert."},
      {"fr", "Nous avons tourné toute la scène en une seule prise parce que la lumière baissait. "
             "Personne ne pensait que cela marcherait."},
      {"es", "Rodamos toda la escena en una sola toma porque se estaba yendo la luz. "
             "Nadie esperaba que funcionara."},
      {"it", "Abbiamo girato tutta la scena in un'unica ripresa perché la luce stava calando. "
             "Nessuno si aspettava che funzionasse."},
      {"pt", "Filmamos a cena inteira numa única tomada porque a luz estava a acabar. "
             "Ninguém esperava que funcionasse."},
      {"nl", "We hebben de hele scène in één keer opgenomen omdat het licht verdween. "
             "Niemand had verwacht dat het zou werken."},
      {"ro", "Am filmat toată scena într-o singură dublă pentru că lumina se ducea. "
             "Nimeni nu se aștepta să meargă."},
      {"pl", "Nakręciliśmy całą scenę w jednym ujęciu, bo światło już uciekało. "
             "Nikt się nie spodziewał, że to się uda."},
      {"sv", "Vi filmade hela scenen i en enda tagning eftersom ljuset höll på att försvinna. "
             "Ingen trodde att det skulle fungera."},
      {"ru", "Мы сняли всю сцену одним дублем, потому что уходил свет. Никто не ожидал, что это сработает."},
      {"ja", "光がなくなりかけていたので、シーン全体をワンテイクで撮影しました。誰もうまくいくとは思っていませんでした。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_language_code(c.text).value_or("none"), c.lang) << c.text;
  }
}

TEST(LanguageDetection, NothingToTellIsAbsent) {
  EXPECT_FALSE(detect_language_code(""));
  EXPECT_FALSE(detect_language_code("12345 67 89 -- !!"));
  EXPECT_FALSE(detect_language_code("caf\xC3"));  // cut inside a UTF-8 sequence
}

}  // namespace
}  // namespace vantrel::text_analysis
