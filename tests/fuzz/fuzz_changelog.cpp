// libFuzzer target for the changelog an update offers: the input is the
// Markdown; the notice is built from what it parses for a few running
// versions. The time limit catches work that grows faster than the text.
#include <cstdint>
#include <string>

#include "core/update_check.h"
#include "fuzz_support.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto entries = parse_changelog(text);
  for (const auto& entry : entries) fuzz::check(!entry.version.empty(), "a section has its version");
  for (const char* running : {"0.0.1", "1.2.3", "99.0"}) {
    const std::string notice = update_notice_markdown("Use git pull to update.\n\n", entries, running);
    fuzz::check(!notice.empty(), "the notice has a heading");
  }
  return 0;
}
