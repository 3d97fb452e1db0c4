#pragma once

#include "core/search/text_search.h"

namespace vantrel::text_analysis {

// The analysis step of the search corpus: segment records of one
// transcription in, merged records with "idx" out. Detects the language when
// the request has none; when no tagger fits the language the records come
// back with their own idx (and the detected language), so the corpus indexes
// the segments as they are.
search::SegmentAnalyzer make_search_analyzer();

}  // namespace vantrel::text_analysis
