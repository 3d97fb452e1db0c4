#pragma once

#include <nlohmann/json.hpp>

namespace vantrel {
// Every JSON document keeps its key order.
using Json = nlohmann::ordered_json;
}
