#pragma once
// The telemetry state as the start-up loads, repairs and saves it (`telemetry.json`):
// an install id that always parses as a UUID, on disk before anything else runs.

#include <filesystem>
#include <optional>
#include <string>

#include "quilo/base/json.hpp"
#include "quilo/base/mutex.hpp"

namespace quilo::desktop {

struct TelemetryState {
  std::string install_id;
  bool install_reported = false;
  std::optional<bool> usage_opt_in;
  std::optional<std::string> last_app_open_day;
  std::optional<std::string> signup_reported;
  bool onboarding_pending = false;
  std::optional<Json> profile_pending;
};

// The object or seven-value array form; nothing for anything else (a missing
// install_id, a wrong type, a key given twice, trailing text).
[[nodiscard]] std::optional<TelemetryState> parse_telemetry_state(std::string_view text);
std::string telemetry_state_json(const TelemetryState& state);  // indented by two spaces

// 32 hex digits, the hyphenated form, that form in braces, or behind "urn:uuid:".
bool parses_as_uuid(std::string_view text);
std::string new_uuid_v4();

// The base address of the maker's service: the environment's value (QUILO_TELEMETRY_URL)
// when it holds more than white space, else the address built into this program (empty in
// a build that names none), trimmed of white space and of every trailing "/". None when
// nothing remains: the service is then not used in this run.
[[nodiscard]] std::optional<std::string> service_base_address(const std::optional<std::string>& from_env,
                                                              std::string_view built_in);
// The same for this process's environment and build.
[[nodiscard]] std::optional<std::string> service_base_address();

// The telemetry service's start-up part: its file, the version, the service's base
// address and the state.
struct TelemetryStart {
  std::filesystem::path path;
  std::string version;
  std::optional<std::string> base_address;
  base::Mutex<TelemetryState> state;
};

// Loads (default state on any failure), repairs the install id and saves at once; a
// failed save leaves the state in memory.
std::shared_ptr<TelemetryStart> start_telemetry_state(const std::filesystem::path& data_dir,
                                                      std::string_view version,
                                                      std::optional<std::string> base_address);

}  // namespace quilo::desktop
