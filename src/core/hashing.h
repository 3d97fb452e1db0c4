#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Lower-case hex digests.
std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace vantrel
