// Zero-shot question grouping at the dimensions of bart-large-mnli (12 + 12
// layers, width 1024, 16 heads, FFN 4096, vocabulary 50265; random weights
// made here) on 2 threads, in float32 and bfloat16: lines per second of the
// question grouping of a 700-line interview, and the classifier's
// matrix-product rate against this CPU's peak (a matrix product of the
// feed-forward shape), both measured in the same run.
//
// The grouping runs the real task path (label groups, minimums, the pass);
// random weights cannot tell questions from statements, so the scores come
// from a script in which every fifth line is a question (four classifier
// calls) and the others statements (one call), while every call still runs
// the model on the real token rows.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/question_grouping.h"
#include "models/bart_classifier.h"

namespace {

using namespace vantrel;
using namespace vantrel::models;

constexpr int kThreads = 2;
constexpr int kInterviewLines = 700;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best GFLOP/s of a product of the feed-forward's shape for about 30 token rows.
double gemm_peak(ComputePrecision precision) {
  c10::InferenceMode guard;
  const auto type = precision == ComputePrecision::BFloat16 ? at::kBFloat16 : at::kFloat;
  const int64_t rows = 64, d = 1024, f = 4096;
  const at::Tensor a = at::randn({rows, d}).to(type), b = at::randn({f, d}).to(type);
  at::Tensor c = at::linear(a, b);
  double best = 0;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    c = at::linear(a, b);
    (void)c.data_ptr();
    best = std::max(best, 2.0 * rows * d * f / seconds_since(t0) / 1e9);
  }
  return best;
}

// Interview-like lines of 6 to 30 words.
std::vector<std::string> interview_lines(int n) {
  const std::vector<std::string> words = {"so",  "we",    "went", "back",  "to",    "the",   "old",  "studio",
                                          "and", "shot",  "it",   "again", "with",  "a",     "very", "small",
                                          "crew", "because", "nobody", "believed", "in", "that", "story", "then"};
  std::vector<std::string> out;
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int i = 0; i < n; ++i) {
    const int count = 6 + static_cast<int>(next() % 25);
    std::string line;
    for (int w = 0; w < count; ++w) line += (w ? " " : "") + words[next() % words.size()];
    line[0] = static_cast<char>(std::toupper(line[0]));
    line += i % 5 == 0 ? "?" : ".";
    out.push_back(line);
  }
  return out;
}

// The real model's cost with scripted scores (see the top of the file).
class ScriptedScores : public ZeroShotClassifier {
 public:
  explicit ScriptedScores(std::shared_ptr<BartClassifier> model) : model_(std::move(model)) {}
  std::optional<Scores> classify(const std::string& text, const std::vector<std::string>& labels,
                                 std::string* error) override {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<int>> rows;
    for (const auto& label : labels)
      rows.push_back(model_->tokenizer().encode_pair(text, "This example is " + label + ".", 1024));
    for (const auto& r : rows) tokens += static_cast<double>(r.size());
    if (!model_->logits(rows, error)) return std::nullopt;
    model_seconds += seconds_since(t0);
    ++calls;
    const bool question = text.back() == '?';
    return Scores{question ? labels : std::vector<std::string>{labels[1], labels[0]}, {0.9, 0.1}};
  }
  double model_seconds = 0, tokens = 0;
  int calls = 0;

 private:
  std::shared_ptr<BartClassifier> model_;
};

class NoQueue : public JobContext {
 public:
  const TranscriptionSettings& settings() const override { return settings_; }
  void set_status(const std::string&) override {}
  void set_progress(std::optional<int>) override {}
  std::optional<int> progress() const override { return std::nullopt; }
  void add_output(const std::string&) override {}
  bool cancel_requested() const override { return false; }
  bool cancelled() override { return false; }
  bool notify(const std::string&, const std::string&) override { return false; }
  Json app_setting(const std::string&, const Json& value) const override { return value; }
  void save_app_setting(const std::string&, const Json&) override {}
  void set_result(const TranscriptionJobResult&) override {}

 private:
  TranscriptionSettings settings_;
};

}  // namespace

int main(int argc, char** argv) {
  // Lines timed per precision (all 700 with "--lines 700"; the default keeps a run short).
  int lines_timed = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--lines") lines_timed = std::clamp(std::atoi(argv[i + 1]), 5, kInterviewLines);
  at::set_num_threads(kThreads);
  omp_set_num_threads(kThreads);
  const std::filesystem::path vocab = std::filesystem::path(VANTREL_SHARED_DIR) / "tokenizers" / "roberta-bart";
  const auto all_lines = interview_lines(kInterviewLines);
  std::vector<ClassifiableLine> lines;
  for (int i = 0; i < lines_timed; ++i) lines.push_back({all_lines[i], Json()});

  std::printf("bart-large-mnli dimensions, random weights, %d threads, %d of %d lines timed\n", kThreads,
              lines_timed, kInterviewLines);
  std::printf("%-9s %10s %9s %12s %14s %12s %10s %12s\n", "precision", "lines/s", "calls/s", "model GFLOP/s",
              "peak GFLOP/s", "% of peak", "700 lines", "1 h target");
  for (ComputePrecision precision : {ComputePrecision::Float32, ComputePrecision::BFloat16}) {
    BartClassifierOptions options;
    options.precision = precision;
    options.threads = kThreads;
    std::string error;
    auto model = BartClassifier::random(BartDims{}, vocab, 1, options, &error);
    if (!model) {
      std::fprintf(stderr, "cannot build the model: %s\n", error.c_str());
      return 1;
    }
    auto scripted = std::make_shared<ScriptedScores>(model);
    QuestionGroupingOptions grouping;
    grouping.load_classifier = [scripted](const std::string&, const std::string&, JobContext&, std::string*) {
      return scripted;
    };
    QuestionGrouper grouper(grouping);
    NoQueue context;
    // One warm-up line, then the timed run.
    grouper.classify_segments({lines[1]}, LabelGroups{{"interrogative sentence", "declarative sentence"}}, 0.5,
                              std::nullopt, &context);
    scripted->model_seconds = scripted->tokens = 0;
    scripted->calls = 0;
    const LabelGroups groups = {{"interrogative sentence", "declarative sentence"},
                                {"question", "statement"},
                                {"asking", "telling"},
                                {"ask", "tell"}};
    const auto t0 = std::chrono::steady_clock::now();
    auto result = grouper.classify_segments(lines, groups, std::vector<double>{0.5, 0.5, 0.7, 0.7},
                                            std::vector<std::string>{"interrogative sentence", "question", "asking", "ask"},
                                            &context, &error, /*only_the_pass=*/true);
    const double seconds = seconds_since(t0);
    if (!result) {
      std::fprintf(stderr, "grouping failed: %s\n", error.c_str());
      return 1;
    }
    // Multiply-adds per token row position: encoder 4D²+2DF, decoder 8D²+2DF (self, cross, FFN).
    const BartDims d;
    const double per_token = 2.0 * (d.encoder_layers * (4.0 * d.d_model * d.d_model + 2.0 * d.d_model * d.encoder_ffn) +
                                    d.decoder_layers * (8.0 * d.d_model * d.d_model + 2.0 * d.d_model * d.decoder_ffn));
    const double model_gflops = per_token * scripted->tokens / scripted->model_seconds / 1e9;
    const double peak = gemm_peak(precision);
    const double lines_per_second = lines_timed / seconds;
    const double interview_seconds = kInterviewLines / lines_per_second;
    std::printf("%-9s %10.2f %9.2f %12.0f %14.0f %11.0f%% %9.0fs %12s\n", compute_precision_name(precision),
                lines_per_second, scripted->calls / seconds, model_gflops, peak, 100.0 * model_gflops / peak,
                interview_seconds, interview_seconds < 300 ? "met" : "missed");
    std::fflush(stdout);
  }
  return 0;
}
