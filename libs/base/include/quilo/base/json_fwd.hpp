#pragma once
// The JSON types by name only, for headers that declare functions over them or hold them
// by reference; code that reads, builds or stores values includes quilo/base/json.hpp.

#include <nlohmann/json_fwd.hpp>

namespace quilo {

using Json = nlohmann::ordered_json;
using JsonValue = nlohmann::json;

}  // namespace quilo
