// libFuzzer target for a BERT "vocab.txt": the input is the vocabulary, one
// piece a line; what loads must encode text into ids it holds.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "models/wordpiece_tokenizer.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const auto path = fuzz::write_input("vocab.txt", fuzz::as_text(data, size));
  models::WordPieceOptions options;
  // Cased and uncased models, and a vocabulary size the file may exceed.
  options.lower_case = size % 2 == 0;
  options.max_entries = size % 3 == 0 ? 64 : 1 << 20;
  std::string error;
  auto tokenizer = models::WordPieceTokenizer::load(path, options, &error);
  if (!tokenizer) {
    fuzz::check(!error.empty(), "a refused vocabulary says why");
    return 0;
  }
  fuzz::check(tokenizer->size() <= options.max_entries, "the vocabulary stays within its size");
  const std::string texts[] = {"Hello, W\xC3\xB6rld! unaffable [SEP] \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E 12.5%",
                               std::string(fuzz::as_text(data, size).substr(0, 512))};
  for (const std::string& text : texts) {
    for (std::size_t max_length : {std::size_t(0), std::size_t(2), std::size_t(16), std::size_t(512)}) {
      const auto ids = tokenizer->encode(text, max_length);
      fuzz::check(ids.size() <= std::max<std::size_t>(max_length, 2), "encoding keeps to its length");
      for (int id : ids) {
        fuzz::check(id >= 0 && static_cast<std::size_t>(id) < tokenizer->size(), "every id is in the vocabulary");
        (void)tokenizer->piece(id);
      }
    }
  }
  return 0;
}
