#include "services/language.hpp"

#include <array>

#include "app/state.hpp"

namespace quilo::desktop {
namespace {
constexpr std::array<Language, 12> kLanguages{{
    {"en", "English", false},
    {"zh", "Chinese (Simplified)", false},
    {"es", "Spanish", false},
    {"pt-BR", "Portuguese (Brazil)", false},
    {"fr", "French", false},
    {"de", "German", false},
    {"ja", "Japanese", false},
    {"ko", "Korean", false},
    {"it", "Italian", false},
    {"ru", "Russian", false},
    {"ar", "Arabic", true},
    {"tr", "Turkish", false},
}};
}  // namespace

std::span<const Language> supported_languages() { return kLanguages; }

std::optional<Language> find_language(std::string_view code) {
  for (const auto& l : kLanguages)
    if (l.code == code) return l;
  return std::nullopt;
}

void set_application_language(AppState& state, const std::string& code) {
  std::optional<std::string> supported;
  if (find_language(code)) supported = code;
  *lock_anyway(state.languages->app) = supported;
  *lock_anyway(state.languages->ai) = supported;
  if (!state.account) return;
  *lock_anyway(state.account->language) = code;
  if (state.account->send) state.account->send(code);
}

}  // namespace quilo::desktop
