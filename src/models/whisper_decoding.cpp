/*
 * Turns next-token logits from a DecoderBackend into one decoded token sequence for one window.
 * initial_tokens lays out the prompt, the start-of-transcript sequence and the prefix, and
 * run_decoding starts the backend with them. Each step, LogitFilters masks every row in place and
 * records each row's normaliser, then tokens are chosen greedily, by backend sampling or by beam
 * search. Decoding stops at end of text, the sample length or the context limit, after which
 * candidates are cut to their sampled part and ranked by length-normalised log probability. The
 * backend must receive begin before step, and reorder after every beam step.
 */
#include "models/whisper_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/logger.h"
#include "models/decoder_kernels.h"

namespace vantrel::models {

namespace {

// Marks masked logits; logsumexp and apply_timestamp_rules test for it so that a fully masked row
// yields minus infinity instead of a NaN.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Python's lst[-m:] for any sign of m.
std::vector<int> tail(const std::vector<int>& v, int m) {
  // Worked cases for a 5-element v: m = 3 gives start 5 - 3 = 2, the last three; m = 7 clamps to
  // 0, the whole vector; m = 0 also keeps the whole vector, as lst[-0:] does; m = -2 gives start
  // 2, dropping the first two.
  int start = -m;
  if (start < 0) start = std::max(0, static_cast<int>(v.size()) + start);
  start = std::min(start, static_cast<int>(v.size()));
  return {v.begin() + start, v.end()};
}

// log(sum(exp(x))) over [a, b) of one row.
double logsumexp(const float* x, int a, int b) {
  // The row maximum is found first and handed to sum_exp, and the result adds it back to the log
  // of the shifted sum, so large logits cannot overflow exp.
  float m = kNegInf;
  for (int i = a; i < b; ++i) m = std::max(m, x[i]);
  // Every entry masked: return minus infinity at once rather than shifting -inf by -inf.
  if (m == kNegInf) return -std::numeric_limits<double>::infinity();
  return m + std::log(kernels::sum_exp(x + a, b - a, m));
}

// Only a strictly greater value replaces best, so ties go to the lowest id; n must be at least 1.
int argmax(const float* x, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (x[i] > x[best]) best = i;
  return best;
}

// The logit filters, applied in the reference order to every row.
class LogitFilters {
 public:
  // blank_ (the encoding of a single space plus end of text) is masked only at the first sampled
  // position, and suppress_ is masked at every position. max_initial_index_ stays -1 when the
  // option is unset.
  LogitFilters(const WhisperTokenizer& tokenizer, const DecodingOptions& options, int sample_begin,
               int n_audio_ctx_positions)
      : tok_(tokenizer), sample_begin_(sample_begin) {
    if (options.suppress_blank) {
      blank_ = tokenizer.encode(" ");
      blank_.push_back(tokenizer.eot());
    }
    if (!options.suppress_tokens.empty()) suppress_ = suppressed_tokens(tokenizer, options.suppress_tokens);
    timestamps_ = !options.without_timestamps;
    if (options.max_initial_timestamp) {
      // Seconds per timestamp step: with 1500 positions that is 30 / 1500 = 0.02 s, so a
      // max_initial_timestamp of 1.0 gives index nearbyint(50) = 50.
      const double precision = static_cast<double>(30) / n_audio_ctx_positions;
      max_initial_index_ = static_cast<int>(std::nearbyint(*options.max_initial_timestamp / precision));
    }
  }

  // Filters every row in place and writes each filtered row's logsumexp.
  void apply(float* logits, int rows, int n_vocab, const std::vector<std::vector<int>>& tokens,
             std::vector<double>& lse) const {
    // Every row has the same length because each step appends exactly one token to every row, so
    // row 0 stands for all.
    const int length = static_cast<int>(tokens[0].size());
    lse.resize(rows);
    for (int k = 0; k < rows; ++k) {
      float* row = logits + static_cast<std::size_t>(k) * n_vocab;
      // Nothing sampled yet: this is the first position, the only one where a blank or an
      // immediate end of text is forbidden.
      if (length == sample_begin_)
        for (int id : blank_) row[id] = kNegInf;
      for (int id : suppress_) row[id] = kNegInf;
      // lse[k] is the normaliser of the row after filtering, so the caller's log probability of
      // token t is row[t] - lse[k].
      lse[k] = timestamps_ ? apply_timestamp_rules(row, n_vocab, tokens[k]) : logsumexp(row, 0, n_vocab);
    }
  }

 private:
  double apply_timestamp_rules(float* row, int n_vocab, const std::vector<int>& seq) const {
    const int tb = tok_.timestamp_begin();
    const int eot = tok_.eot();
    // The no-timestamps token is never sampled once timestamps are on.
    row[tok_.no_timestamps()] = kNegInf;
    // n counts the sampled tokens; penultimate_ts is also true when fewer than two were sampled,
    // so a lone opening timestamp counts as a closed pair.
    const int n = static_cast<int>(seq.size()) - sample_begin_;
    const bool last_ts = n >= 1 && seq.back() >= tb;
    const bool penultimate_ts = n < 2 || seq[seq.size() - 2] >= tb;
    // Timestamps come in pairs, except directly before the end of text.
    if (last_ts) {
      // After two timestamps in a row (or an opening one) the next token cannot be a timestamp.
      // After text followed by one timestamp, every id below eot is masked, leaving end of text,
      // other specials and timestamps.
      if (penultimate_ts) std::fill(row + tb, row + n_vocab, kNegInf);
      else std::fill(row, row + eot, kNegInf);
    }
    // Only the sampled part is searched; timestamps inside the prompt or prefix do not constrain
    // the output.
    int last_timestamp = -1;
    for (int i = sample_begin_; i < static_cast<int>(seq.size()); ++i)
      if (seq[i] >= tb) last_timestamp = seq[i];
    if (last_timestamp >= 0) {
      // Timestamps never decrease, and a segment has a nonzero length.
      const int bound = (last_ts && !penultimate_ts) ? last_timestamp : last_timestamp + 1;
      std::fill(row + tb, row + std::min(bound, n_vocab), kNegInf);
    }
    // At the first sampled position only a timestamp may come: text and end of text are masked.
    // With max_initial_index_ 50, every id above tb + 50 is masked too, leaving tb..tb+50.
    if (n == 0) {
      std::fill(row, row + tb, kNegInf);
      if (max_initial_index_ >= 0) {
        const int last_allowed = tb + max_initial_index_;
        if (last_allowed + 1 < n_vocab) std::fill(row + last_allowed + 1, row + n_vocab, kNegInf);
      }
    }
    // When timestamps together are likelier than any single other token,
    // take a timestamp. One pass gives both parts of the normaliser.
    float max_text = kNegInf, max_ts = kNegInf;
    for (int i = 0; i < tb; ++i) max_text = std::max(max_text, row[i]);
    for (int i = tb; i < n_vocab; ++i) max_ts = std::max(max_ts, row[i]);
    const float m = std::max(max_text, max_ts);
    // All candidates masked: no normaliser exists.
    if (m == kNegInf) return -std::numeric_limits<double>::infinity();
    const double s_text = kernels::sum_exp(row, tb, m), s_ts = kernels::sum_exp(row + tb, n_vocab - tb, m);
    const double lse = m + std::log(s_text + s_ts);
    const double ts_logprob = m + std::log(s_ts) - lse;
    const double max_text_logprob = static_cast<double>(max_text) - lse;
    // Compares log(sum of all timestamp probabilities) with the best single text token's log
    // probability. When timestamps win, text is masked and the returned normaliser is the
    // timestamp part alone, which is exactly the logsumexp of the row as now masked.
    if (ts_logprob > max_text_logprob) {
      std::fill(row, row + tb, kNegInf);
      return m + std::log(s_ts);
    }
    return lse;
  }

  const WhisperTokenizer& tok_;
  int sample_begin_;
  std::vector<int> blank_;
  std::vector<int> suppress_;
  bool timestamps_ = true;
  int max_initial_index_ = -1;
};

// tokens include the initial tokens until the final ranking cuts them off; sum_logprob sums only
// the sampled tokens' log probabilities.
struct Candidate {
  std::vector<int> tokens;
  double sum_logprob;
};

}  // namespace

// Request ids outside the vocabulary are dropped without notice, -1 expands to the tokenizer's
// non-speech tokens, and the task and start-of-transcript specials are always added. The set
// removes duplicates, so the result is sorted and unique.
std::vector<int> suppressed_tokens(const WhisperTokenizer& tokenizer, const std::vector<int>& requested) {
  std::set<int> ids;
  bool symbols = false;
  for (int t : requested) {
    if (t == -1) symbols = true;
    else if (t >= 0 && t < tokenizer.n_vocab()) ids.insert(t);
  }
  if (symbols)
    for (int t : tokenizer.non_speech_tokens()) ids.insert(t);
  for (int t : {tokenizer.transcribe(), tokenizer.translate(), tokenizer.sot(), tokenizer.sot_prev(),
                tokenizer.sot_lm(), tokenizer.no_speech()})
    ids.insert(t);
  return {ids.begin(), ids.end()};
}

// Result layout: [sot_prev, last prompt tokens] + start-of-transcript sequence + optional
// no-timestamps + prefix. Text options, when non-empty, replace the corresponding token lists.
InitialTokens initial_tokens(const WhisperTokenizer& tokenizer, const DecodingOptions& options,
                             const std::string& language, int n_text_ctx) {
  std::vector<int> tokens = tokenizer.sot_sequence(language, options.task);
  if (options.without_timestamps) tokens.push_back(tokenizer.no_timestamps());
  const int sample_len = options.sample_len > 0 ? options.sample_len : n_text_ctx / 2;
  std::vector<int> prefix = options.prefix_tokens;
  if (options.prefix && !options.prefix->empty())
    prefix = tokenizer.encode(" " + strip_whitespace(*options.prefix));
  if (!prefix.empty()) {
    // With a 448-token context and the default sample_len of 224, the bound is 0 and tail keeps
    // the whole prefix; with sample_len 100 only its last 124 tokens are kept.
    prefix = tail(prefix, n_text_ctx / 2 - sample_len);
    tokens.insert(tokens.end(), prefix.begin(), prefix.end());
  }
  std::vector<int> prompt = options.prompt_tokens;
  if (options.prompt && !options.prompt->empty())
    prompt = tokenizer.encode(" " + strip_whitespace(*options.prompt));
  if (!prompt.empty()) {
    std::vector<int> with_prompt{tokenizer.sot_prev()};
    // The prompt keeps its last n_text_ctx / 2 - 1 tokens (223 of a 448 context), leaving room for
    // sot_prev in front of them.
    const auto kept = tail(prompt, n_text_ctx / 2 - 1);
    with_prompt.insert(with_prompt.end(), kept.begin(), kept.end());
    with_prompt.insert(with_prompt.end(), tokens.begin(), tokens.end());
    tokens = std::move(with_prompt);
  }
  InitialTokens out;
  // Index of the start-of-transcript token, which follows the prompt; it equals the size when that
  // token is absent.
  out.sot_index = static_cast<int>(std::find(tokens.begin(), tokens.end(), tokenizer.sot()) - tokens.begin());
  // Sampling starts right after all initial tokens; the filters and the final cut both use this
  // index.
  out.sample_begin = static_cast<int>(tokens.size());
  out.tokens = std::move(tokens);
  return out;
}

std::optional<DecodingResult> run_decoding(DecoderBackend& backend, const WhisperTokenizer& tokenizer,
                                           const DecodingOptions& options, const std::string& language,
                                           const std::function<bool()>& cancelled) {
  const int n_vocab = backend.n_vocab();
  const int n_ctx = backend.n_text_ctx();
  const int eot = tokenizer.eot();
  const InitialTokens init = initial_tokens(tokenizer, options, language, n_ctx);
  const int sample_len = options.sample_len > 0 ? options.sample_len : n_ctx / 2;
  // Beam search needs a temperature of exactly 0. Examples: temperature 0 with beam_size 5 runs 5
  // rows; temperature 0.4 with best_of 5 samples 5 rows; temperature 0 with beam_size 0 is greedy
  // with 1 row.
  const bool beam = options.temperature == 0.0 && options.beam_size > 0;
  const bool sampling = options.temperature > 0.0;
  const int n_group = beam ? options.beam_size : (sampling && options.best_of > 0 ? options.best_of : 1);
  const double patience = options.patience > 0.0 ? options.patience : 1.0;
  // Finished beams collected before stopping: beam 5 with patience 1 needs 5, with patience 2
  // needs 10.
  const int max_candidates = static_cast<int>(std::nearbyint(n_group * patience));
  // 1500 audio positions make one timestamp step 0.02 s for max_initial_timestamp.
  const LogitFilters filters(tokenizer, options, init.sample_begin, 1500);

  // Each row starts as a copy of the initial tokens; the reserve covers the context plus the step
  // past it and the final end of text.
  std::vector<std::vector<int>> rows(n_group, init.tokens);
  for (auto& r : rows) r.reserve(static_cast<std::size_t>(n_ctx) + 2);
  std::vector<float> logits(static_cast<std::size_t>(n_group) * n_vocab);
  std::vector<float> first, probe;
  // begin gives one row of logits after the last initial token; all rows are identical so far, so
  // that row is copied into every row's slot.
  backend.begin(n_group, init.tokens, init.sot_index, first, probe);
  for (int k = 0; k < n_group; ++k) std::copy(first.begin(), first.end(), logits.begin() + static_cast<std::size_t>(k) * n_vocab);

  // Probability of "no speech" at the start of transcript, before any filter.
  const double no_speech_prob =
      std::exp(static_cast<double>(probe[tokenizer.no_speech()]) - logsumexp(probe.data(), 0, n_vocab));

  std::vector<float> sum_logprobs(n_group, 0.0f);
  std::vector<double> row_lse(n_group);
  std::vector<Candidate> finished;  // beam search: in insertion order
  std::vector<int> last(n_group);
  std::vector<int> sources(n_group);
  std::vector<std::pair<float, int>> scored(beam ? n_group + 1 : 0);
  std::vector<Candidate> candidates;
  candidates.reserve(static_cast<std::size_t>(n_group) * (n_group + 1));

  // Step 0 uses the logits from begin; each later step feeds every row's last token to the
  // backend.
  for (int i = 0; i < sample_len; ++i) {
    if (i > 0) {
      for (int k = 0; k < n_group; ++k) last[k] = rows[k].back();
      backend.step(last, logits);
    }
    filters.apply(logits.data(), n_group, n_vocab, rows, row_lse);

    bool completed = false;
    if (!beam) {
      std::vector<int> next(n_group);
      if (sampling) next = backend.sample(logits, n_group, options.temperature);
      for (int k = 0; k < n_group; ++k) {
        const float* row = logits.data() + static_cast<std::size_t>(k) * n_vocab;
        if (!sampling) next[k] = argmax(row, n_vocab);
        const float logprob = static_cast<float>(row[next[k]] - row_lse[k]);
        // A row that already ended keeps appending end of text without adding to its sum, so all
        // rows stay the same length.
        if (rows[k].back() != eot) sum_logprobs[k] += logprob;
        else next[k] = eot;
        rows[k].push_back(next[k]);
      }
      completed = std::all_of(rows.begin(), rows.end(), [&](const auto& r) { return r.back() == eot; });
    } else {
      // Each beam proposes its best n + 1 continuations; the best n that do
      // not end the text go on, and the ended ones are collected.
      candidates.clear();
      std::vector<int> cand_source;
      for (int k = 0; k < n_group; ++k) {
        const float* row = logits.data() + static_cast<std::size_t>(k) * n_vocab;
        const double lse = row_lse[k];
        // The best n + 1 in one pass, best first; of equal ones the lower id.
        const int n_top = std::min(n_group + 1, n_vocab);
        int kept = 0;
        for (int t = 0; t < n_vocab; ++t) {
          const float value = static_cast<float>(row[t] - lse);
          if (kept == n_top && !(value > scored[kept - 1].first)) continue;
          int at = kept < n_top ? kept++ : kept - 1;
          while (at > 0 && value > scored[at - 1].first) {
            scored[at] = scored[at - 1];
            --at;
          }
          scored[at] = {value, t};
        }
        for (int j = 0; j < n_top; ++j) {
          std::vector<int> seq = rows[k];
          seq.push_back(scored[j].second);
          // A candidate's score is its beam's sum plus this token's filtered log probability.
          const double score = static_cast<double>(sum_logprobs[k] + scored[j].first);
          // Identical sequences arise when beams are identical, as on the first step where every
          // row is a copy of the initial tokens; the later one overwrites the score and source, so
          // n + 1 distinct candidates remain.
          auto same = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const Candidate& c) { return c.tokens == seq; });
          if (same != candidates.end()) {
            same->sum_logprob = score;
            cand_source[same - candidates.begin()] = k;
          } else {
            candidates.push_back({std::move(seq), score});
            cand_source.push_back(k);
          }
        }
      }
      std::vector<int> order(candidates.size());
      for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int>(c);
      // Stable, so candidates with equal scores keep their proposal order.
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return candidates[a].sum_logprob > candidates[b].sum_logprob;
      });
      std::vector<std::vector<int>> next_rows;
      std::vector<Candidate> newly_finished;
      // Best first: candidates ending the text are set aside as finished, the rest become the next
      // rows with their sums and source beams, until n_group live rows exist.
      for (int c : order) {
        if (candidates[c].tokens.back() == eot) {
          newly_finished.push_back(candidates[c]);
        } else {
          sum_logprobs[next_rows.size()] = static_cast<float>(candidates[c].sum_logprob);
          sources[next_rows.size()] = cand_source[c];
          next_rows.push_back(std::move(candidates[c].tokens));
          if (static_cast<int>(next_rows.size()) == n_group) break;
        }
      }
      if (static_cast<int>(next_rows.size()) < n_group) {
        QLOG_ERROR("Beam search ran out of candidates");
        return std::nullopt;
      }
      rows = std::move(next_rows);
      // The backend rearranges its caches so that row i continues the beam it came from.
      backend.reorder(sources);
      for (auto& c : newly_finished) {
        // Finished candidates are taken best first within a step and capped at max_candidates in
        // all.
        if (static_cast<int>(finished.size()) >= max_candidates) break;
        finished.push_back(std::move(c));
      }
      completed = static_cast<int>(finished.size()) >= max_candidates;
    }
    // Also stops once the rows outgrow the text context.
    if (completed || static_cast<int>(rows[0].size()) > n_ctx) break;
    // Checked only between steps; a cancelled run returns no result.
    if (cancelled && cancelled()) return std::nullopt;
  }

  // Candidates: each with its end of text and the sum of its log probabilities.
  std::vector<Candidate> final_candidates;
  if (!beam) {
    for (int k = 0; k < n_group; ++k) {
      // Greedy and sampled rows may already end with end of text; the cut below keeps only up to
      // the first one.
      rows[k].push_back(eot);
      final_candidates.push_back({rows[k], static_cast<double>(sum_logprobs[k])});
    }
  } else {
    // Beam search: the finished candidates, topped up when short of n_group with the live beams,
    // best sum first, each closed with end of text; a live beam equal to a finished one only
    // updates that one's score.
    final_candidates = finished;
    if (static_cast<int>(final_candidates.size()) < n_group) {
      std::vector<int> order(n_group);
      for (int k = 0; k < n_group; ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sum_logprobs[a] > sum_logprobs[b]; });
      for (int k : order) {
        std::vector<int> seq = rows[k];
        seq.push_back(eot);
        auto same = std::find_if(final_candidates.begin(), final_candidates.end(),
                                 [&](const Candidate& c) { return c.tokens == seq; });
        if (same != final_candidates.end()) same->sum_logprob = sum_logprobs[k];
        else final_candidates.push_back({std::move(seq), static_cast<double>(sum_logprobs[k])});
        if (static_cast<int>(final_candidates.size()) >= n_group) break;
      }
    }
  }

  // Keep the sampled part up to the first end of text, then rank by the
  // length-normalised log probability.
  std::size_t best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < final_candidates.size(); ++c) {
    auto& t = final_candidates[c].tokens;
    auto end = std::find(t.begin() + init.sample_begin, t.end(), eot);
    t = std::vector<int>(t.begin() + init.sample_begin, end);
    const double length = static_cast<double>(t.size());
    // Example: 10 sampled tokens summing to -5 score -5 / 10 = -0.5 without a penalty; with
    // length_penalty 1.0 the divisor is (5 + 10) / 6 = 2.5, giving -2. An empty unpenalised
    // candidate has divisor 0 and keeps its raw sum.
    const double penalty = options.length_penalty ? std::pow((5.0 + length) / 6.0, *options.length_penalty) : length;
    const double score = penalty > 0.0 ? final_candidates[c].sum_logprob / penalty : final_candidates[c].sum_logprob;
    // The first candidate is always taken as the starting best, so one exists even when every
    // score is minus infinity.
    if (c == 0 || score > best_score) best = c, best_score = score;
  }

  DecodingResult result;
  result.language = language;
  result.tokens = final_candidates[best].tokens;
  result.text = strip_whitespace(tokenizer.decode(result.tokens));
  result.sum_logprob = final_candidates[best].sum_logprob;
  // The end of text counts as a token here: a sum of -5 over 9 tokens gives -5 / 10 = -0.5.
  result.avg_logprob = result.sum_logprob / (static_cast<double>(result.tokens.size()) + 1.0);
  result.no_speech_prob = no_speech_prob;
  result.temperature = options.temperature;
  result.compression_ratio = compression_ratio(result.text);
  return result;
}

}  // namespace vantrel::models
