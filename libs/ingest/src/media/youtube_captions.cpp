#include "quilo/ingest/media/youtube.hpp"

#include <algorithm>
#include <thread>

#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/ingest/media/ytdlp_failure.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::ingest::media {
namespace fs = std::filesystem;
namespace {
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOrig = "-orig";
// The details yt-dlp prints, as one JSON object on a line of its own.
constexpr std::string_view kDetailsTemplate =
    "%(.{id,title,channel,uploader,duration,upload_date,description,language,live_status,availability,subtitles})j";

// The first line of standard output that holds the details as one JSON object.
[[nodiscard]] std::optional<VideoInfo> details_from_output(std::string_view out) {
  while (!out.empty()) {
    std::size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (!line.starts_with('{')) continue;
    if (auto info = read_video_info(line)) return std::move(*info);
  }
  return std::nullopt;
}

// A caption file of a long video holds a few megabytes; anything far beyond is not one.
constexpr std::uint64_t kMaxCaptionFile = 64ull << 20;

// How an attempt without a chosen caption file ends.
CaptionFetch end_without_captions(std::optional<VideoInfo> details, YtDlpFailure failure,
                                  std::string_view errors) {
  CaptionFetch r;
  r.kind = CaptionFetch::Kind::Failed;
  if (details) {
    auto is = [](const std::optional<std::string>& v, std::string_view s) { return v && *v == s; };
    const char* sentence = nullptr;
    if (is(details->live_status, "is_upcoming"))
      sentence = "This video hasn't premiered yet. Add it again once it has.";
    else if (is(details->live_status, "is_live"))
      sentence = "This is a live stream. Add it again once it has ended.";
    else if (is(details->availability, "private"))
      sentence = "This video is private, so Quilo can't read it.";
    else if (is(details->availability, "needs_auth"))
      sentence = "This video is age-restricted, so Quilo can't read it without a YouTube sign-in.";
    else if (is(details->availability, "premium_only") || is(details->availability, "subscriber_only"))
      sentence = "This video is for channel members only, so Quilo can't read it.";
    if (sentence) {
      r.error = core::CoreError::unreadable(sentence);
      return r;
    }
    if (failure == YtDlpFailure::Other) {
      r.kind = CaptionFetch::Kind::NoCaptions;
      r.details = std::move(*details);
      return r;
    }
  }
  r.error = ytdlp_failure_error(failure, errors);
  return r;
}

}  // namespace

std::string youtube_watch_address(std::string_view video_id) {
  return "https://www.youtube.com/watch?v=" + base::form_urlencode(video_id);
}

std::string caption_language_list(std::string_view wanted_language) {
  std::vector<std::string> list;
  auto add = [&](std::string code) {
    if (std::find(list.begin(), list.end(), code) == list.end()) list.push_back(std::move(code));
  };
  add(std::string(wanted_language));
  add(std::string(wanted_language) + std::string(kOrig));
  add("en");
  add("en-orig");
  std::string joined;
  for (const auto& code : list) joined += (joined.empty() ? "" : ",") + code;
  return joined;
}

std::vector<std::string> caption_arguments(const fs::path& helper_dir, std::string_view video_id,
                                           std::string_view wanted_language, const fs::path& work_dir) {
  return {"--ignore-config",
          "--no-js-runtimes",
          "--no-playlist",
          "--no-update",
          "--no-warnings",
          "--no-progress",
          "--skip-download",
          "--no-simulate",
          "--ignore-errors",
          "--write-subs",
          "--write-auto-subs",
          "--sub-format",
          "json3",
          "--sub-langs",
          caption_language_list(wanted_language),
          "--print",
          std::string(kDetailsTemplate),
          "--cache-dir",
          (helper_dir / "yt-dlp-cache").string(),
          "-o",
          (work_dir / "%(id)s.%(ext)s").string(),
          "--",
          youtube_watch_address(video_id)};
}

std::string primary_language(std::string_view tag) {
  std::size_t sep = tag.find_first_of("-._@");
  std::string_view primary = sep == std::string_view::npos ? tag : tag.substr(0, sep);
  std::string out(primary);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<CaptionTrack> list_caption_tracks(const fs::path& work_dir, std::string_view video_id,
                                              const VideoInfo& details) {
  const std::string prefix = std::string(video_id) + ".";
  constexpr std::string_view kSuffix = ".json3";
  std::vector<CaptionTrack> tracks;
  std::error_code ec;
  fs::directory_iterator it(work_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix) || name.size() < prefix.size() + kSuffix.size())
      continue;
    std::string lang = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    bool manual = !lang.ends_with(kOrig) &&
                  std::find(details.subtitle_languages.begin(), details.subtitle_languages.end(), lang) !=
                      details.subtitle_languages.end();
    tracks.push_back({it->path(), std::move(lang), manual});
  }
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const CaptionTrack& a, const CaptionTrack& b) { return a.lang < b.lang; });
  return tracks;
}

const CaptionTrack* choose_caption_track(const std::vector<CaptionTrack>& tracks,
                                         std::string_view wanted_language) {
  const CaptionTrack* best = nullptr;
  std::pair<int, int> best_score;
  for (const auto& t : tracks) {
    int kind = t.manual ? 0 : t.lang.ends_with(kOrig) ? 1 : 2;
    std::string_view base = t.lang;
    if (base.ends_with(kOrig)) base.remove_suffix(kOrig.size());
    std::string primary = primary_language(base);
    int language = primary == wanted_language ? 0 : primary == "en" ? 1 : 2;
    std::pair<int, int> score{kind, language};
    if (!best || score < best_score) best = &t, best_score = score;
  }
  return best;
}

bool wait_unless_cancelled(std::chrono::nanoseconds wait, const CancelProbe& cancelled) {
  auto ask = [&] { return cancelled && cancelled(); };
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    if (ask()) return false;
    auto left = deadline - Clock::now();
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return !ask();
}

CaptionFetch fetch_captions(const fs::path& ytdlp, const fs::path& helper_dir, std::string_view video_id,
                            std::string_view wanted_language, const fs::path& work_dir,
                            std::chrono::nanoseconds retry_wait, const CancelProbe& cancelled) {
  const auto arguments = caption_arguments(helper_dir, video_id, wanted_language, work_dir);
  bool first_attempt = true;
  while (true) {
    CaptionFetch r;
    auto run = run_external_program(ytdlp, arguments, cancelled, kCaptionRunLimit);
    if (!run) {
      r.error = std::move(run).error();
      return r;
    }
    if (!*run) {
      r.kind = CaptionFetch::Kind::Cancelled;
      return r;
    }
    const ProgramOutput& out = **run;
    std::optional<VideoInfo> details = details_from_output(out.stdout_text);
    std::vector<CaptionTrack> tracks;
    const CaptionTrack* chosen = nullptr;
    if (details) {
      tracks = list_caption_tracks(work_dir, video_id, *details);
      chosen = choose_caption_track(tracks, wanted_language);
    }

    if (chosen) {
      auto bytes = platform::read_regular_file(chosen->path, kMaxCaptionFile);
      if (!bytes) {
        r.error = core::CoreError::from_io(bytes.error());
        return r;
      }
      auto cues = json3_cues(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (!cues) {
        r.error = core::CoreError::invalid("YouTube's captions didn't parse: " + cues.error());
        return r;
      }
      r.details = std::move(*details);
      if (cues->empty()) {
        r.kind = CaptionFetch::Kind::NoCaptions;
        return r;
      }
      r.kind = CaptionFetch::Kind::Captions;
      r.track = *chosen;
      r.cues = std::move(*cues);
      return r;
    }

    YtDlpFailure failure = classify_ytdlp_failure(out.stderr_text);
    if (failure == YtDlpFailure::RateLimited && first_attempt) {
      first_attempt = false;
      if (!wait_unless_cancelled(retry_wait, cancelled)) {
        r.kind = CaptionFetch::Kind::Cancelled;
        return r;
      }
      continue;
    }
    return end_without_captions(std::move(details), failure, out.stderr_text);
  }
}

}  // namespace quilo::ingest::media
