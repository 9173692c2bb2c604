#pragma once
// The failure log (`logs/failures.jsonl`, newest 50 records) and the pending fix
// (`logs/pending-fix.json`) that the troubleshooter reads back, also after a restart.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quilo/base/json.hpp"

namespace quilo::desktop::diag {

struct Failure {
  std::string at;  // RFC 3339 UTC
  std::string area;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> provider;
};
QUILO_JSON_RECORD(Failure, at, area, message, detail, provider)

inline constexpr std::size_t kFailureLogLimit = 50;

// Compact JSON, all five members in order, absent optionals as null.
std::string failure_to_json(const Failure& failure);
// Requires at, area and message as strings; a key given twice makes the record unreadable.
[[nodiscard]] std::optional<Failure> failure_from_json(std::string_view text);

// Never fail: every file error is ignored.
void record_failure(const std::filesystem::path& data_dir, const Failure& failure);
std::vector<Failure> read_failures(const std::filesystem::path& data_dir, std::size_t limit);
void write_pending_fix(const std::filesystem::path& data_dir, const Failure& failure);

// A failure stamped with the current time.
Failure make_failure(std::string area, std::string message, std::optional<std::string> detail = {},
                     std::optional<std::string> provider = {});

}  // namespace quilo::desktop::diag
