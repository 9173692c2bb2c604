#pragma once
// What went wrong in a run of yt-dlp, read from its error stream: a kind that decides
// whether to try again, and the sentence the user sees.

#include <cstdint>
#include <string>
#include <string_view>

#include "quilo/core/error.hpp"

namespace quilo::ingest::media {

// The order is part of the interface: kinds from RateLimited on are passing conditions or
// unknown failures, the ones before are permanent for the video.
enum class YtDlpFailure : std::uint8_t {
  Private,
  AgeRestricted,
  MembersOnly,
  Unavailable,
  RateLimited,
  Network,
  Other
};

// The kind named by the first phrase list (in the order rate limit, private, age, members,
// unavailable, network) with a phrase in the text lower-cased in ASCII; Other when none.
YtDlpFailure classify_ytdlp_failure(std::string_view error_text);

// The user's sentence for the kind; for Other it quotes the first line that starts with
// "ERROR:" (without the prefix), or "no details".
std::string ytdlp_failure_message(YtDlpFailure kind, std::string_view error_text);

// The message wrapped in the core error of its kind: Unreadable for the permanent kinds,
// Invalid for the others.
core::CoreError ytdlp_failure_error(YtDlpFailure kind, std::string_view error_text);

}  // namespace quilo::ingest::media
