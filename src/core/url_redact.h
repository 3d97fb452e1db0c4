#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// An address as it may be logged or shown: the user name and password
// become "***" ("https://***@host/path") and the values of query parameters
// that carry secrets (tokens, keys, signatures) become "***". Anything else,
// including text that is not an address, is returned unchanged.
std::string redact_url(std::string_view url);

}  // namespace vantrel
