// libFuzzer target for CLIP's merges table (bpe_simple_vocab_16e6.txt.gz).
// The first byte picks how the rest is used: as the head of a plain table,
// the same gzipped, or as the file itself. A table needs 48,894 merges, so
// the head is followed by filler merges that join nothing the texts hold.
// What loads encodes texts into ids of its vocabulary.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "models/clip_tokenizer.h"

using namespace vantrel;

namespace {

constexpr std::size_t kMerges = 49152 - 256 - 2;

const std::string& filler() {
  static const std::string lines = [] {
    std::string out;
    for (std::size_t i = 0; i < kMerges; ++i) out += "\xc3\xbe \xc3\xbe\n";
    return out;
  }();
  return lines;
}

std::string gzipped(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::clear_scratch();
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  std::string file;
  switch (data[0] % 3) {
    case 0:
      file = std::string(rest) + "\n" + filler();
      break;
    case 1:
      file = gzipped(std::string(rest) + "\n" + filler());
      break;
    default:
      file = std::string(rest);
  }
  const auto path = fuzz::write_input("bpe_simple_vocab_16e6.txt.gz", file);
  std::string error;
  auto tokenizer = models::ClipTokenizer::load(path, &error);
  if (!tokenizer) {
    fuzz::check(!error.empty(), "a refused table says why");
    return 0;
  }
  const std::string texts[] = {"A red car &amp; two   dogs, it's 12:30 \xC3\x89T\xC3\x89 \xE6\x97\xA5\xE6\x9C\xAC!",
                               std::string(rest.substr(0, 256))};
  for (const std::string& text : texts) {
    const auto ids = tokenizer->encode(text);
    for (int id : ids) fuzz::check(id >= 0 && id < tokenizer->vocab_size(), "every id is in the vocabulary");
    (void)tokenizer->decode(ids);
    for (bool truncate : {false, true}) {
      const auto framed = tokenizer->tokenize(text, models::kClipContextLength, truncate);
      if (!framed) continue;
      fuzz::check(framed->size() <= static_cast<std::size_t>(models::kClipContextLength), "the context is kept");
      fuzz::check(framed->front() == tokenizer->start_token(), "the start token leads");
    }
  }
  return 0;
}
