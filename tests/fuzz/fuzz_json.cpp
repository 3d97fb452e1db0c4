// libFuzzer target for the JSON reader every file of the program goes
// through. It must accept and refuse what nlohmann's parser does, read the
// same values, and refuse nesting beyond the limit instead of recursing.
#include <cstdint>
#include <string>

#include "core/canonical_json.h"
#include "fuzz_support.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto limited = parse_json_limited(text);
  const std::size_t depth = json_nesting_depth(text);
  if (depth > kMaxJsonDepth) fuzz::check(!limited, "nesting beyond the limit is refused");
  if (limited) (void)dump_json(*limited, 4);

  if (text.substr(0, 3) == "\xEF\xBB\xBF" || depth > 200) return 0;
  // nlohmann stops reading at a NUL byte; ours refuses the byte, so it is given the text before it.
  auto ours = parse_json_text(text.substr(0, text.find('\0')));
  Json theirs = Json::parse(text.begin(), text.end(), nullptr, false);
  fuzz::check(ours.has_value() == !theirs.is_discarded(), "the JSON reader accepts what nlohmann accepts");
  if (ours) {
    fuzz::check(*ours == theirs, "the JSON reader reads the same values");
    fuzz::check(dump_canonical_json(*ours) == dump_canonical_json(theirs), "the JSON reader keeps number types");
  }
  return 0;
}
