#include "services/chart_values.hpp"

#include <charconv>
#include <string>

#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"

namespace quilo::desktop {

std::optional<double> read_chart_number(std::string_view text) {
  static constexpr std::string_view kMinusSign = "\xE2\x88\x92";  // U+2212
  std::string_view trimmed = text::trim_white_space(text);
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    if (trimmed.substr(i).starts_with(kMinusSign)) {
      cleaned += '-';
      i += kMinusSign.size();
      continue;
    }
    if (trimmed[i] != ' ' && trimmed[i] != ',') cleaned += trimmed[i];
    ++i;
  }
  std::string_view rest = cleaned;
  // from_chars takes a minus but no plus; a plus may not stand before another sign.
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
    if (rest.starts_with('-')) return std::nullopt;
  }
  // from_chars would also take "nan(...)" payloads, which are no number written for people.
  if (rest.empty() || rest.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (end != rest.data() + rest.size()) return std::nullopt;
  // Out-of-range text still names a number: it is read as the nearest the type holds.
  if (ec == std::errc::result_out_of_range) return value;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::vector<std::optional<double>> read_chart_values(const Json& value) {
  std::vector<std::optional<double>> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_number()) out.emplace_back(element.get<double>());
    else if (element.is_string()) out.push_back(read_chart_number(element.get_ref<const std::string&>()));
    else out.emplace_back(std::nullopt);
  }
  return out;
}

}  // namespace quilo::desktop
