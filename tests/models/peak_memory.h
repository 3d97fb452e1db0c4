#pragma once

#include <sys/resource.h>

namespace vantrel::test {

// The most resident memory the test process has used so far, in MB: a
// hostile file must be refused before it costs much.
inline long peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace vantrel::test
