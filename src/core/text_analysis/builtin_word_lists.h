#pragma once
// Closed-class words per language for the built-in tagger: blank-separated,
// lower case. A word listed under several tags takes the first in the order
// CCONJ, DET, PRON, AUX, ADP, SCONJ, ADV, ADJ; a word also listed as an
// interjection is one when nothing but punctuation follows it.

namespace vantrel::text_analysis {

struct WordLists {
  const char* language;
  const char* cconj;
  const char* det;
  const char* pron;
  const char* aux;
  const char* adp;
  const char* sconj;
  const char* intj;
  const char* adv;
  const char* adj;
  const char* adv_suffixes;  // open-class adverbs made from adjectives ("-ly", "-mente")
  const char* adj_suffixes;
  const char* suffix_exceptions;  // words with those endings that are something else
  const char* titles;             // a capitalised word after one of these is a person
  bool nouns_capitalised;         // German: capitals mark nouns, not names
};

const WordLists* builtin_word_lists(const char* language);
const WordLists* builtin_word_lists_table(int* count);

}  // namespace vantrel::text_analysis
