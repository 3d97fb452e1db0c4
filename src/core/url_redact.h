#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// An address as it may be logged or shown: the user name and password
// become "***" ("https://***@host/path") and the values of query parameters
// that carry secrets (tokens, keys, signatures) become "***". Anything else,
// including text that is not an address, is returned unchanged.
std::string redact_url(std::string_view url);

// The same for every address inside a free text (a log line, a program's
// error output): each "scheme://..." run up to a blank or quote is redacted.
std::string redact_urls_in_text(std::string_view text);

}  // namespace vantrel
