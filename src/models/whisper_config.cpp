#include <cstdint>
#include <string>

#include "core/json_file.h"
#include "models/whisper_model.h"

// Kept apart from the model runtime so that config files can be checked
// (and fuzzed) without the tensor library.

namespace vantrel::models {

namespace {

// Bounds of every dimension a config.json may give: several times those of
// the largest Whisper models, small enough that nothing sized by them can
// exhaust memory before the weights are checked against them.
struct DimLimit {
  const char* key;
  int WhisperDims::*field;
  int max;
};
constexpr DimLimit kDimLimits[] = {
    {"num_mel_bins", &WhisperDims::n_mels, 512},
    {"max_source_positions", &WhisperDims::n_audio_ctx, 8192},
    {"d_model", &WhisperDims::n_audio_state, 8192},
    {"encoder_attention_heads", &WhisperDims::n_audio_head, 256},
    {"encoder_layers", &WhisperDims::n_audio_layer, 256},
    {"max_target_positions", &WhisperDims::n_text_ctx, 8192},
    {"decoder_attention_heads", &WhisperDims::n_text_head, 256},
    {"decoder_layers", &WhisperDims::n_text_layer, 256},
    {"vocab_size", &WhisperDims::n_vocab, 1 << 20},
    {"encoder_ffn_dim", &WhisperDims::n_audio_mlp, 65536},
    {"decoder_ffn_dim", &WhisperDims::n_text_mlp, 65536},
};

}  // namespace

std::optional<WhisperDims> read_whisper_dims(const std::filesystem::path& config_json, std::string* error) {
  std::string err;
  const auto config = read_json_file(config_json, &err);
  if (!config || !config->is_object()) {
    if (error) *error = "config.json: " + (err.empty() ? "not a JSON object" : err);
    return std::nullopt;
  }
  WhisperDims d;
  for (const DimLimit& limit : kDimLimits) {
    const auto it = config->find(limit.key);
    const bool optional_ffn = limit.field == &WhisperDims::n_audio_mlp || limit.field == &WhisperDims::n_text_mlp;
    if (it == config->end() && optional_ffn) {
      d.*limit.field = 4 * d.n_audio_state;
      continue;
    }
    // Only whole numbers: 2.5 layers is a damaged file, not 2 layers.
    if (it == config->end() || !it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > limit.max) {
      if (error)
        *error = std::string("config.json: ") + limit.key + " must be a whole number from 1 to " +
                 std::to_string(limit.max) + (it == config->end() ? " (it is missing)" : ", not " + it->dump());
      return std::nullopt;
    }
    d.*limit.field = static_cast<int>(it->get<int64_t>());
  }
  d.n_text_state = d.n_audio_state;
  if (d.n_audio_state % d.n_audio_head != 0 || d.n_text_state % d.n_text_head != 0) {
    if (error) *error = "config.json: d_model is not a multiple of the attention heads";
    return std::nullopt;
  }
  return d;
}

}  // namespace vantrel::models
