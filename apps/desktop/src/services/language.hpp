#pragma once
// The language the application speaks, chosen in the interface: the twelve it supports,
// and the account's copy that the maker's service remembers.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quilo/base/mutex.hpp"

namespace quilo::desktop {

struct AppState;

struct Language {
  std::string_view code;
  std::string_view name;  // in English
  bool right_to_left = false;
};
// Codes compare exactly: "pt-BR" is one, "pt-br" and "pt" are not.
std::span<const Language> supported_languages();
[[nodiscard]] std::optional<Language> find_language(std::string_view code);

// The account's language as passed, and its sending to the maker's service. Without a
// sender (nobody signed in, or no account layer in this build) nothing is sent.
struct AccountLanguage {
  base::Mutex<std::optional<std::string>> language;
  // Blocks until the request ended; its outcome is not looked at.
  std::function<void(const std::string& code)> send;
};

// Sets the application's two language slots to the code when it is supported, else clears
// them (English); the account's to the code as passed, then waits for its sending. Each slot
// is written under its own lock, none held while sending. Blocks: run off the async threads.
void set_application_language(AppState& state, const std::string& code);

}  // namespace quilo::desktop
