#pragma once

#include <cstddef>
#include <string_view>

namespace quilo::ingest {

// The pieces between runs of white space that hold at least one letter or digit.
std::size_t count_words(std::string_view text);

}  // namespace quilo::ingest
