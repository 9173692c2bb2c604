// Text helpers of the inspector: UTF-8 repair and Unicode white space.

#include "quilo/base/text.hpp"
#include "tarvel/inspect/readers.hpp"
#include "tarvel/text/text_string.hpp"

namespace tarvel::inspect {

std::string lossy_utf8(std::string_view bytes) { return quilo::text::to_valid_utf8(bytes); }

std::string decode_text(std::string_view bytes) { return decode_text_string(bytes); }

std::string_view trim_white(std::string_view text) { return quilo::text::trim_white_space(text); }

std::vector<std::string_view> split_white(std::string_view text) {
  return quilo::text::split_white_space(text);
}

std::string_view trim_nul(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

void charge(std::uint64_t& budget, std::uint64_t n) { budget = n > budget ? 0 : budget - n; }

}  // namespace tarvel::inspect
