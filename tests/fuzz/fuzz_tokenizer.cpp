// libFuzzer target for the tokenizer files: the input is "vocab.json" of a
// model folder (with an empty "merges.txt"); text is encoded and decoded
// with whatever vocabulary it gives.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "models/whisper_tokenizer.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  fuzz::write_input("model/vocab.json", fuzz::as_text(data, size));
  fuzz::write_input("model/merges.txt", "#version: 0.2\n");
  // The vocabulary sizes of English-only, multilingual and 100-language models.
  static const int kSizes[] = {51864, 51865, 51866};
  auto tokenizer = models::WhisperTokenizer::load(fuzz::scratch_dir() / "model", kSizes[size % 3]);
  if (!tokenizer) return 0;
  const std::string text = " Hello, w\xC3\xB6rld! \xE6\x97\xA5\xE6\x9C\xAC 123";
  auto tokens = tokenizer->encode(text);
  (void)tokenizer->decode(tokens);
  (void)tokenizer->decode_with_timestamps(tokens);
  (void)tokenizer->split_to_word_tokens(tokens, "en");
  (void)tokenizer->split_to_word_tokens(tokens, "ja");
  (void)tokenizer->non_speech_tokens();
  (void)tokenizer->sot_sequence("en", "transcribe");
  for (int token : {0, 1, 255, tokenizer->eot(), tokenizer->sot(), tokenizer->timestamp_begin(), tokenizer->n_vocab() - 1})
    (void)tokenizer->token_bytes(token);
  return 0;
}
