#pragma once
#include <string>

namespace quilo::base {
// A new UUID version 7 (time-ordered) as hyphenated lower-case text. Ids made in one
// process are strictly increasing even within one millisecond.
std::string new_uuid_v7();
}  // namespace quilo::base
