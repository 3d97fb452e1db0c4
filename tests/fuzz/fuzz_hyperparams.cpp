// libFuzzer target for the speaker model's "hyperparams.yaml": an accepted
// configuration has dimensions a model can be built from.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "models/ecapa_model.h"

using namespace vantrel;

// Any bytes are written as the file and read as a configuration. A refusal only has to carry a
// message, and anything accepted must pass every check below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const auto path = fuzz::write_input("hyperparams.yaml", fuzz::as_text(data, size));
  std::string error;
  auto config = models::read_ecapa_hyperparams(path, &error);
  if (!config) {
    fuzz::check(!error.empty(), "a refused configuration says why");
    return 0;
  }
  // The channel list sets the layer count n, which must be at least three. Kernel sizes and
  // dilations need one entry per layer, and check aborts the run otherwise, so indexing all three
  // lists by i below stays in range.
  const std::size_t n = config->channels.size();
  fuzz::check(n >= 3 && config->kernel_sizes.size() == n && config->dilations.size() == n, "layer lists match");
  for (std::size_t i = 0; i < n; ++i)
    fuzz::check(config->channels[i] > 0 && config->kernel_sizes[i] > 0 && config->dilations[i] > 0,
                "layer sizes are positive");
  fuzz::check(config->n_mels > 0 && config->n_fft > 0 && config->sample_rate > 0 && config->lin_neurons > 0 &&
                  config->res2net_scale > 0 && config->win_length_ms > 0 && config->hop_length_ms > 0,
              "every size is positive");
  return 0;
}
