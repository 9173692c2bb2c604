#include "quilo/ingest/media/ytdlp_failure.hpp"

#include <array>
#include <vector>

#include "quilo/base/text.hpp"

namespace quilo::ingest::media {
namespace {

struct PhraseList {
  YtDlpFailure kind;
  std::vector<std::string_view> phrases;
};

// In the order they are tried: a bot check wins over anything else the text may say.
const std::array<PhraseList, 6>& phrase_lists() {
  static const std::array<PhraseList, 6> lists{{
      {YtDlpFailure::RateLimited,
       {"http error 429", "too many requests", "confirm you're not a bot", "confirm you\u2019re not a bot"}},
      {YtDlpFailure::Private, {"private video", "video is private"}},
      {YtDlpFailure::AgeRestricted,
       {"confirm your age", "age-restricted", "age restricted", "inappropriate for some users"}},
      {YtDlpFailure::MembersOnly, {"members-only", "members only", "join this channel"}},
      {YtDlpFailure::Unavailable,
       {"video unavailable", "video is unavailable", "has been removed", "no longer available",
        "has been terminated", "not available in your country", "does not exist"}},
      {YtDlpFailure::Network,
       {"unable to download webpage", "failed to resolve", "getaddrinfo", "nodename nor servname",
        "network is unreachable", "timed out", "connection refused", "connection reset"}},
  }};
  return lists;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The detail of an unknown failure: the first line that starts with "ERROR:", every leading
// "ERROR:" removed, trimmed.
std::string error_line_detail(std::string_view text) {
  constexpr std::string_view kPrefix = "ERROR:";
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < kPrefix.size() || !line.starts_with(kPrefix)) continue;
    while (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
    return std::string(text::trim_white_space(line));
  }
  return "no details";
}

}  // namespace

YtDlpFailure classify_ytdlp_failure(std::string_view error_text) {
  std::string lower = ascii_lower(error_text);
  for (const auto& list : phrase_lists())
    for (std::string_view phrase : list.phrases)
      if (lower.find(phrase) != std::string::npos) return list.kind;
  return YtDlpFailure::Other;
}

std::string ytdlp_failure_message(YtDlpFailure kind, std::string_view error_text) {
  switch (kind) {
    case YtDlpFailure::Private: return "This video is private, so Quilo can't read it.";
    case YtDlpFailure::AgeRestricted:
      return "This video is age-restricted, so Quilo can't read it without a YouTube sign-in.";
    case YtDlpFailure::MembersOnly: return "This video is for channel members only, so Quilo can't read it.";
    case YtDlpFailure::Unavailable: return "This video is unavailable: it may have been removed or blocked.";
    case YtDlpFailure::RateLimited:
      return "YouTube is limiting requests right now. Try again in a few minutes.";
    case YtDlpFailure::Network: return "Quilo couldn't reach YouTube. Check your connection and try again.";
    case YtDlpFailure::Other: break;
  }
  return "YouTube didn't return this video (" + error_line_detail(error_text) + "). Try again later.";
}

core::CoreError ytdlp_failure_error(YtDlpFailure kind, std::string_view error_text) {
  std::string message = ytdlp_failure_message(kind, error_text);
  if (kind < YtDlpFailure::RateLimited) return core::CoreError::unreadable(std::move(message));
  return core::CoreError::invalid(std::move(message));
}

}  // namespace quilo::ingest::media
