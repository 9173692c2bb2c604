#include "app/telemetry_start.hpp"

#include <array>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;
namespace {
constexpr std::array<const char*, 7> kKeys = {"install_id",        "install_reported", "usage_opt_in",
                                              "last_app_open_day", "signup_reported",  "onboarding_pending",
                                              "profile_pending"};

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u})
    if (s[i] != '-') return false;
  std::string digits;
  for (char c : s)
    if (c != '-') digits += c;
  return digits.size() == 32 && is_hex(digits);
}

// Reads one member by its rule; false on a wrong type.
bool read_member(TelemetryState& st, std::size_t index, const Json& v) {
  switch (index) {
    case 0:
      if (!v.is_string()) return false;
      st.install_id = v.get<std::string>();
      return true;
    case 1:
      if (!v.is_boolean()) return false;
      st.install_reported = v.get<bool>();
      return true;
    case 2:
      if (v.is_null()) return true;
      if (!v.is_boolean()) return false;
      st.usage_opt_in = v.get<bool>();
      return true;
    case 3:
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      st.last_app_open_day = v.get<std::string>();
      return true;
    case 4:
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      st.signup_reported = v.get<std::string>();
      return true;
    case 5:
      if (!v.is_boolean()) return false;
      st.onboarding_pending = v.get<bool>();
      return true;
    case 6:
      if (!v.is_null()) st.profile_pending = v;
      return true;
  }
  return false;
}
}  // namespace

bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) return is_hex(s);
  if (s.size() == 36) return hyphenated(s);
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && hyphenated(s.substr(1, 36));
  if (s.size() == 45) {
    std::string prefix;
    for (char c : s.substr(0, 9)) prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return prefix == "urn:uuid:" && hyphenated(s.substr(9));
  }
  return false;
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (auto filled = platform::fill_random(b); !filled)
    quilo::panic(fmt::format("could not retrieve random bytes for uuid: {}", filled.error().message()));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = base::to_hex(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::optional<TelemetryState> parse_telemetry_state(std::string_view text) {
  Json j;
  std::array<int, 7> seen{};
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::key && depth == 1)
      for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (parsed.get<std::string>() == kKeys[i]) ++seen[i];
    return true;
  };
  try {
    j = Json::parse(text, cb);
  } catch (...) { return std::nullopt; }
  TelemetryState st;
  if (j.is_object()) {
    for (int n : seen)
      if (n > 1) return std::nullopt;
    if (!j.contains("install_id")) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (auto it = j.find(kKeys[i]); it != j.end() && !read_member(st, i, *it)) return std::nullopt;
    return st;
  }
  if (j.is_array()) {
    if (j.empty() || j.size() > kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < j.size(); ++i)
      if (!read_member(st, i, j[i])) return std::nullopt;
    return st;
  }
  return std::nullopt;
}

std::string telemetry_state_json(const TelemetryState& st) {
  Json j = Json::object();
  j["install_id"] = st.install_id;
  j["install_reported"] = st.install_reported;
  j["usage_opt_in"] = st.usage_opt_in ? Json(*st.usage_opt_in) : Json(nullptr);
  j["last_app_open_day"] = st.last_app_open_day ? Json(*st.last_app_open_day) : Json(nullptr);
  j["signup_reported"] = st.signup_reported ? Json(*st.signup_reported) : Json(nullptr);
  j["onboarding_pending"] = st.onboarding_pending;
  j["profile_pending"] = st.profile_pending ? *st.profile_pending : Json(nullptr);
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::string> service_base_address(const std::optional<std::string>& from_env,
                                                std::string_view built_in) {
  std::string_view chosen = from_env ? trimmed(*from_env) : std::string_view();
  if (chosen.empty()) chosen = trimmed(built_in);
  while (!chosen.empty() && chosen.back() == '/') chosen.remove_suffix(1);
  if (chosen.empty()) return std::nullopt;
  return std::string(chosen);
}

std::optional<std::string> service_base_address() {
  return service_base_address(platform::env_var("QUILO_TELEMETRY_URL"), QUILO_SERVICE_URL);
}

std::shared_ptr<TelemetryStart> start_telemetry_state(const fs::path& data_dir, std::string_view version,
                                                      std::optional<std::string> base_address) {
  auto out = std::make_shared<TelemetryStart>();
  out->path = data_dir / "telemetry.json";
  out->version = std::string(version);
  out->base_address = std::move(base_address);
  TelemetryState st;
  if (auto text = base::read_file(out->path))
    if (auto parsed = parse_telemetry_state(*text)) st = std::move(*parsed);
  if (!parses_as_uuid(st.install_id)) st.install_id = new_uuid_v4();
  std::string text = telemetry_state_json(st);
  *out->state.lock().value() = std::move(st);
  // Written to the ".json.tmp" sibling, then moved over the file.
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  fs::path tmp = out->path;
  tmp += ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "we")) {
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    if (ok) fs::rename(tmp, out->path, ec);
  }
  return out;
}

}  // namespace quilo::desktop
