/*
 * Stores the closed-class vocabulary of the built-in tagger for eight languages (German, English,
 * Spanish, French, Italian, Dutch, Portuguese and Romanian) as one constant array in an anonymous
 * namespace, and exposes it through two read-only functions. builtin_word_lists_table hands out
 * the whole array with its length, and builtin_word_lists finds the entry for one language code.
 * Each list is a single string literal of blank-separated words, so splitting and matching are
 * left to the code that reads it. No function here allocates, copies or changes anything; callers
 * hold plain pointers into the array.
 */
#include "core/text_analysis/builtin_word_lists.h"

#include <cstring>

namespace vantrel::text_analysis {
namespace {

// Entries are filled by position, so each needs its code, thirteen lists and the flag in the
// member order of WordLists: conjunctions, determiners, pronouns, auxiliaries, adpositions,
// subordinators, interjections, adverbs, adjectives, adverb suffixes, adjective suffixes, suffix
// exceptions and titles. A string added or dropped in the middle shifts every later field, for
// example moving the titles into the exceptions slot. Some suffix slots are empty literals, and
// only German sets the flag. A word may sit in two lists, as German "während" does under ADP and
// SCONJ; by the stated order it takes ADP. Entries such as "'s", "n't" and "l'" are written with
// their apostrophes.
const WordLists kLists[] = {
    {"de",
     "und oder aber sondern denn sowie beziehungsweise bzw",
     "der die das den dem des ein eine einen einem einer eines dieser diese dieses diesen diesem jener jene "
     "mein meine meinen meinem meiner dein deine sein seine seinen seinem ihr ihre ihren ihrem unser unsere "
     "euer eure kein keine keinen keinem jeder jede jedes jeden alle welche welcher welches",
     "ich du er sie es wir ihr mich dich sich uns euch mir dir ihm ihnen man jemand niemand etwas nichts",
     "bin bist ist sind seid war waren warst gewesen habe hast hat haben habt hatte hatten werde wirst wird "
     "werden wurde wurden kann kannst können konnte muss müssen musste soll sollen sollte will wollen wollte "
     "darf dürfen mag möchte würde würden",
     "in im an am auf aus bei mit nach von vom zu zum zur für über unter vor hinter neben zwischen durch "
     "gegen ohne um seit bis während wegen",
     "dass daß weil wenn ob obwohl als damit bevor nachdem während sodass",
     "oh ach ah äh ähm hm hmm ja nein jawohl tja na naja hallo danke bitte wow aha oje huch hurra tschüss okay ok",
     "sehr wirklich nur auch schon noch immer nie niemals oft hier dort da jetzt dann heute gestern morgen "
     "vielleicht eigentlich genau ganz total echt so wieder bald gern gerne leider natürlich ziemlich "
     "besonders sicher wohl doch mal eben gerade fast kaum nicht überhaupt",
     "gut schön toll super groß klein alt neu jung lang kurz hoch richtig falsch wunderbar wunderschön "
     "herrlich prima klasse schlecht wichtig interessant fantastisch großartig perfekt schrecklich",
     "",
     "lich ig isch bar sam haft los",
     "",
     "herr frau dr doktor professor",
     true},
    {"en",
     "and or but nor yet plus",
     "the a an this that these those my your his her its our their some any no every each all both either "
     "neither another such what which whose",
     "i you he she it we they me him us them myself yourself himself herself itself ourselves themselves "
     "mine yours hers ours theirs who whom someone somebody something anyone anything everyone everything "
     "nobody nothing one",
     "is are was were be been being am do does did have has had will would can could should may might must "
     "shall 's 're 've 'll 'd 'm",
     "of in on at to for with from by about into over after before under between through during without "
     "within along across behind beyond against among around off up down out near",
     "because if although though while whereas since unless whether until than",
     "oh ah uh um umm hmm hm yes yeah yep yup no nope wow hey hi hello okay ok well alright bye thanks "
     "please ouch huh aha oops mhm er erm gosh whoa",
     "very really just so too also then now here there always never often sometimes still already quite "
     "rather almost maybe perhaps actually absolutely definitely certainly exactly probably only even again "
     "ever soon today tomorrow yesterday not n't how when where why however therefore anyway indeed totally "
     "basically literally once twice later together right well",
     "good great bad nice beautiful amazing wonderful awesome lovely perfect fantastic terrible awful big small "
     "little old new young long short high low happy sad wrong true interesting important different same sure "
     "fine cool brilliant incredible excellent gorgeous stunning horrible crazy funny pretty fabulous superb",
     "ly",
     "ful ous ive able ible",
     "only family reply apply supply july italy belly rally fly ugly holy likely early daily silly jolly "
     "lily ally assembly anomaly melancholy monopoly butterfly jelly bully curly friendly lonely lovely "
     "elderly costly deadly lively ugly hourly weekly monthly yearly timely kindly",
     "mr mrs ms miss dr doctor professor prof sir madam lady lord president senator general captain",
     false},
    {"es",
     "y e o u pero ni sino mas",
     "el la los las un una unos unas este esta estos estas ese esa esos esas aquel aquella aquellos aquellas "
     "mi mis tu tus su sus nuestro nuestra nuestros nuestras cada todo toda todos todas algún alguna ningún "
     "ninguna otro otra otros otras",
     "yo tú él ella nosotros nosotras vosotros ellos ellas me te se nos os le les lo usted ustedes alguien "
     "nadie algo nada",
     "es son era eran fue fueron ser soy eres somos está están estaba estar estoy he has ha hemos han había "
     "haber puede pueden podía debe",
     "a ante bajo con contra de del desde en entre hacia hasta para por según sin sobre tras al",
     "que porque si aunque cuando mientras como pues",
     "oh ah ay eh uf vaya hola sí no bueno vale gracias ojalá olé guau anda venga",
     "muy realmente también siempre nunca jamás aquí allí allá ahora entonces ya todavía aún quizás quizá "
     "tal bien mal mucho poco bastante demasiado hoy ayer mañana casi solo sólo así además luego",
     "buena bonito bonita hermoso hermosa precioso preciosa grande gran pequeño pequeña genial maravilloso "
     "maravillosa increíble perfecto perfecta nuevo nueva viejo vieja importante interesante fantástico "
     "fantástica estupendo estupenda malo mala",
     "mente",
     "oso osa ble",
     "mente miente",
     "señor señora sr sra don doña doctor doctora dr",
     false},
    {"fr",
     "et ou mais donc or ni car",
     "le la les l' un une des du ce cet cette ces mon ma mes ton ta tes son sa ses notre nos votre vos leur "
     "leurs chaque tout toute tous toutes aucun aucune quelque quelques",
     "je j' tu il elle on nous vous ils elles me m' te t' se s' lui eux moi toi y en quelqu'un personne rien "
     "ça cela ceci",
     "est sont était étaient été être suis es sommes êtes ai as a avons avez ont avait avoir peut peuvent "
     "pouvait doit va vais vont",
     "à au aux de d' dans par pour sur sous avec sans chez vers entre contre depuis pendant avant après",
     "que qu' quand si comme lorsque puisque parce quoique",
     "oh ah ouais oui non bah ben hein euh voilà bravo merci salut bonjour hélas ouf waouh zut allez",
     "très vraiment bien aussi toujours jamais souvent ici là maintenant alors puis déjà encore peut-être "
     "trop assez beaucoup plutôt vite ensemble aujourd'hui hier demain ne pas plus tellement vachement "
     "absolument seulement évidemment exactement",
     "beau belle beaux belles magnifique super génial géniale bon bonne mauvais mauvaise grand grande petit "
     "petite joli jolie superbe formidable incroyable parfait parfaite excellent excellente nouveau nouvelle "
     "vieux vieille jeune vrai vraie important importante intéressant intéressante merveilleux merveilleuse",
     "",
     "",
     "",
     "monsieur madame mademoiselle m mme mlle docteur dr professeur président",
     false},
    {"it",
     "e ed o oppure ma però né",
     "il lo la i gli le l' un uno una un' questo questa questi queste quel quello quella quelli quelle mio mia "
     "miei mie tuo tua suo sua suoi sue nostro nostra vostro vostra ogni tutto tutta tutti tutte alcuni "
     "alcune nessun nessuna",
     "io tu lui lei noi voi loro mi ti si ci vi gli ne qualcuno nessuno qualcosa niente nulla",
     "è sono era erano stato stata essere sei siamo siete ho hai ha abbiamo avete hanno aveva avere può "
     "possono deve devono",
     "a al allo alla ai agli alle di del dello della dei degli delle da dal dalla in nel nella nei con su sul "
     "sulla per tra fra senza sopra sotto verso",
     "che perché se quando mentre come sebbene benché",
     "oh ah eh beh boh ehi sì no ciao grazie bravo evviva mah uffa dai magari",
     "molto davvero anche sempre mai qui qua lì là ora adesso allora già ancora forse troppo poco bene male "
     "oggi ieri domani proprio così quasi solo tanto insieme",
     "bello bella belli belle bellissimo bellissima buono buona grande piccolo piccola fantastico fantastica "
     "meraviglioso meravigliosa stupendo stupenda perfetto perfetta nuovo nuova vecchio vecchia importante "
     "interessante bravo brava splendido splendida incredibile",
     "mente",
     "oso osa bile",
     "mente",
     "signor signore signora signorina sig dott dottor dottore professore",
     false},
    {"nl",
     "en of maar want dus noch",
     "de het een dit dat deze die mijn jouw uw zijn haar ons onze hun elk elke alle geen welk welke",
     "ik je jij hij zij ze wij we jullie u mij me hem haar ons hen hun zich iemand niemand iets niets men",
     "is zijn was waren ben bent geweest heb hebt heeft hebben had hadden zal zult zullen zou zouden kan kun "
     "kunt kunnen kon moet moeten wil willen mag mogen wordt worden werd",
     "in op aan bij met naar van voor door over onder tussen tegen zonder uit om tot na sinds achter naast",
     "omdat als dat of hoewel toen terwijl zodat voordat nadat",
     "oh ah eh hè ja nee hallo dank bedankt tja nou hoor jeetje hoi doei oké ok",
     "heel erg zeer echt ook altijd nooit vaak hier daar nu dan al nog misschien eigenlijk gewoon zo weer "
     "vandaag gisteren morgen wel niet toch even bijna samen alleen",
     "goed mooi prachtig geweldig leuk fijn groot klein oud nieuw jong lang kort hoog slecht belangrijk "
     "interessant fantastisch heerlijk perfect schitterend",
     "",
     "lijk ig isch baar",
     "",
     "meneer mevrouw dhr mevr dokter dr professor",
     false},
    {"pt",
     "e ou mas nem porém contudo todavia",
     "o a os as um uma uns umas este esta estes estas esse essa esses essas aquele aquela meu minha meus "
     "minhas teu tua seu sua seus suas nosso nossa cada todo toda todos todas algum alguma nenhum nenhuma",
     "eu tu ele ela nós vós eles elas me te se nos lhe lhes você vocês alguém ninguém algo nada",
     "é são era eram foi foram ser sou somos está estão estava estar estou tenho tem temos têm tinha ter "
     "pode podem deve devem vai vão",
     "a ao aos à às de do da dos das em no na nos nas por pelo pela para com sem sobre sob entre até desde",
     "que porque se embora quando enquanto como pois",
     "oh ah ai eh olá sim não obrigado obrigada puxa opa oba nossa tchau",
     "muito realmente também sempre nunca jamais aqui ali lá agora então já ainda talvez bem mal hoje ontem "
     "amanhã bastante demais quase só assim logo",
     "bom boa bonito bonita lindo linda belo bela grande pequeno pequena ótimo ótima maravilhoso maravilhosa "
     "incrível perfeito perfeita novo nova velho velha importante interessante fantástico fantástica",
     "mente",
     "oso osa vel",
     "mente",
     "senhor senhora sr sra dona doutor doutora dr professor",
     false},
    {"ro",
     "și sau dar iar ori însă ci nici",
     "un o niște acest această acești aceste acel acea acei acele fiecare tot toată toți toate meu mea mei "
     "mele tău ta său sa nostru noastră vostru",
     "eu tu el ea noi voi ei ele mă te se ne vă îl o îi le mie ție lui cineva nimeni ceva nimic",
     "este e sunt era erau fost fi sînt am ai a are avem aveți au avea poate pot trebuie va vor",
     "în la pe cu de din prin pentru fără despre sub peste între către spre după până lângă",
     "că dacă deși când pentru că ca să",
     "oh ah ei vai da nu bravo mersi salut hai aoleu uite",
     "foarte chiar mereu niciodată aici acolo acum atunci deja încă poate bine rău azi astăzi ieri mâine "
     "prea destul aproape doar așa împreună",
     "frumos frumoasă frumoși frumoase bun bună buni bune mare mari mic mică minunat minunată grozav grozavă "
     "perfect perfectă nou nouă vechi important importantă interesant interesantă superb superbă",
     "",
     "",
     "",
     "domnul doamna domnișoara dl dna doctor profesor",
     false},
};

}  // namespace

// Gives the whole table with its size, for code that walks every language. The count comes from
// sizeof of the array, so it follows added or removed entries without further edits. With the
// eight entries above it is 8, and index 0 is the German entry because the entries are written in
// code order from "de" to "ro".
const WordLists* builtin_word_lists_table(int* count) {
  *count = static_cast<int>(sizeof(kLists) / sizeof(kLists[0]));
  // The pointer is to the first element of static storage and stays valid for the whole run; it is
  // only for reading, and indexes must stay below *count.
  return kLists;
}

// Finds one language's entry by comparing codes byte for byte, so the match is exact and
// case-sensitive. "en" finds the English entry, while "EN", "en-US" or " en" give null. language
// must be a non-null, NUL-terminated string because strcmp reads it directly.
const WordLists* builtin_word_lists(const char* language) {
  // A linear scan over the eight entries; each code appears only once, so the table order does not
  // change which entry is found.
  for (const auto& lists : kLists) {
    // Returns the address of the table element itself, not a copy, so the result outlives the
    // call.
    if (std::strcmp(lists.language, language) == 0) return &lists;
  }
  // An unknown code gives null, so callers must check the result before reading its fields.
  return nullptr;
}

}  // namespace vantrel::text_analysis
