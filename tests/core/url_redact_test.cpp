#include "core/url_redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

TEST(RedactUrl, HidesCredentialsAndKeepsTheRest) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://huggingface.co/openai/whisper-tiny", "https://huggingface.co/openai/whisper-tiny"},
      {"https://user:pass@mirror.local/models", "https://***@mirror.local/models"},
      {"https://user@mirror.local", "https://***@mirror.local"},
      {"http://user:p@ss@127.0.0.1:8080/a?b=1", "http://***@127.0.0.1:8080/a?b=1"},
      {"https://host/path@v2/file", "https://host/path@v2/file"},
      {"user:pass@host/path", "***@host/path"},
      {"https://cdn.host/f?X-Amz-Signature=abc&X-Amz-Date=20240101&token=t0k#part",
       "https://cdn.host/f?X-Amz-Signature=***&X-Amz-Date=20240101&token=***#part"},
      {"https://cdn.host/f?Policy=p&Signature=s&Key-Pair-Id=k&Expires=9",
       "https://cdn.host/f?Policy=***&Signature=***&Key-Pair-Id=***&Expires=9"},
      {"https://a:b@host?access_token=x&flag", "https://***@host?access_token=***&flag"},
      {"/home/me/models/whisper", "/home/me/models/whisper"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace vantrel
