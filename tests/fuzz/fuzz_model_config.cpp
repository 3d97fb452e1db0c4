// libFuzzer target for a model folder's "config.json": accepted dimensions
// must be ones a model can be built from.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "models/whisper_model.h"

using namespace vantrel;

// Any bytes are written as config.json and read as model dimensions. A refusal only has to carry a
// message, and anything accepted must pass all three checks below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const auto path = fuzz::write_input("config.json", fuzz::as_text(data, size));
  std::string error;
  auto dims = models::read_whisper_dims(path, &error);
  if (!dims) {
    fuzz::check(!error.empty(), "a refused configuration says why");
    return 0;
  }
  // Each head count is tested before the modulo, so a zero count fails the check instead of
  // dividing by zero. For example, width 384 with 6 heads passes, while 7 heads leaves a remainder
  // of 6 and fails.
  fuzz::check(dims->n_audio_state > 0 && dims->n_audio_head > 0 && dims->n_audio_state % dims->n_audio_head == 0,
              "encoder heads divide the width");
  fuzz::check(dims->n_text_head > 0 && dims->n_text_state % dims->n_text_head == 0, "decoder heads divide the width");
  fuzz::check(dims->n_audio_layer > 0 && dims->n_text_layer > 0 && dims->n_vocab > 0 && dims->n_text_ctx > 0 &&
                  dims->n_audio_ctx > 0 && dims->n_mels > 0,
              "every size is positive");
  return 0;
}
