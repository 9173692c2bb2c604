#include "quilo/ingest/media/youtube_step.hpp"

#include <mutex>
#include <set>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/media/video_audio.hpp"
#include "quilo/ingest/media/youtube.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest::media {
namespace fs = std::filesystem;
namespace {
using namespace std::chrono_literals;
constexpr std::string_view kLogTarget = "quilo_ingest::media::youtube";

constexpr auto kDefaultRetryWait = 10s;

struct RemoveTree {
  fs::path path;
  ~RemoveTree() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The first non-empty path segment at or after `from`.
[[nodiscard]] std::optional<std::string> segment_after(const std::vector<std::string>& segments,
                                                       std::size_t& from) {
  for (; from < segments.size(); ++from)
    if (!segments[from].empty()) return segments[from++];
  return std::nullopt;
}

}  // namespace

bool is_video_id(std::string_view text) {
  if (text.size() != 11) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::optional<std::string> youtube_video_id(std::string_view link) {
  std::string_view input = text::trim_white_space(link);
  auto url = base::parse_url(input);
  if (!url && url.error() == base::UrlError::MissingScheme)
    url = base::parse_url("https://" + std::string(input));
  if (!url) return std::nullopt;
  if ((url->scheme() != "http" && url->scheme() != "https") || !url->has_host() || url->has_opaque_path())
    return std::nullopt;
  const std::string host = url->hostname();
  const auto& segments = url->path_segments();
  std::size_t at = 0;
  std::optional<std::string> id;
  if (host == "youtu.be") {
    id = segment_after(segments, at);
  } else if (host == "youtube.com" || host == "www.youtube.com" || host == "m.youtube.com" ||
             host == "music.youtube.com" || host == "youtube-nocookie.com" ||
             host == "www.youtube-nocookie.com") {
    auto first = segment_after(segments, at);
    if (first == "watch") {
      for (const auto& [name, value] : base::parse_form_urlencoded(url->query().value_or(""))) {
        if (name == "v") {
          id = value;
          break;
        }
      }
    } else if (first == "v" || first == "live" || first == "embed" || first == "shorts") {
      id = segment_after(segments, at);
    }
  }
  if (!id || !is_video_id(*id)) return std::nullopt;
  return id;
}

core::Result<void> check_ytdlp(const fs::path& program) {
  static std::mutex mutex;
  static std::set<fs::path> fit;
  {
    std::lock_guard lock(mutex);
    if (fit.contains(program)) return {};
  }
  auto help = run_external_program(program, {"--help"}, {}, std::chrono::seconds(60));
  if (!help || !*help)
    return std::unexpected(core::CoreError::unreadable(
        "Quilo can't run yt-dlp, which it needs to read YouTube videos. Install yt-dlp and try again."));
  // The newest option Quilo passes; a yt-dlp without it refuses the whole command line.
  if ((*help)->stdout_text.find("--no-js-runtimes") == std::string::npos)
    return std::unexpected(core::CoreError::unreadable(
        "The installed yt-dlp is too old to read YouTube videos. Install a current release and try again."));
  std::lock_guard lock(mutex);
  fit.insert(program);
  return {};
}

core::Result<void> YoutubeStep::run(const StepContext& ctx) const {
  const core::Source& source = ctx.source;
  const CancelProbe cancelled = [&] { return ctx.cancelled(); };
  auto video_id = source.url ? youtube_video_id(*source.url) : std::nullopt;
  if (!video_id) return std::unexpected(core::CoreError::invalid("this source's link isn't a YouTube video"));

  const fs::path library = ctx.db.dir();
  const fs::path folder = library / "sources" / source.id;
  if (source.id.empty() || !base::is_within(library / "sources", folder))
    return std::unexpected(core::CoreError::invalid("source id " + source.id));

  QUILO_TRY_VOID(check_ytdlp(options_.ytdlp));
  ytdlp_install_progress(ctx.progress)(1.0f);

  const std::string wanted = options_.caption_language.value_or(system_language());
  const auto retry = options_.retry_wait.value_or(kDefaultRetryWait);
  std::error_code ec;
  RemoveTree work{fs::temp_directory_path(ec) / ("quilo-youtube-" + base::new_uuid_v7())};
  fs::create_directories(work.path, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));

  CaptionFetch fetched =
      fetch_captions(options_.ytdlp, options_.helper_dir, *video_id, wanted, work.path, retry, cancelled);
  Transcript transcript;
  std::string text_status;
  switch (fetched.kind) {
    case CaptionFetch::Kind::Cancelled: return {};
    case CaptionFetch::Kind::Failed: return std::unexpected(std::move(fetched.error));
    case CaptionFetch::Kind::Captions:
      transcript = {*video_id, fetched.track.lang, fetched.track.manual, std::move(fetched.cues), {}, {}};
      text_status = "ok";
      break;
    case CaptionFetch::Kind::NoCaptions: {
      if (!options_.transcriber)
        return std::unexpected(
            core::CoreError::unreadable("This video has no captions, so Quilo can't read it yet."));
      ctx.report(0.2f);
      auto heard =
          download_and_transcribe(options_.ytdlp, options_.helper_dir, *video_id, folder, fetched.details,
                                  *options_.transcriber, retry, ctx.progress, cancelled);
      if (!heard) return std::unexpected(std::move(heard).error());
      if (!*heard) return {};
      transcript = std::move(**heard);
      text_status = "transcribed";
      break;
    }
  }

  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  auto bytes = QUILO_TRY(transcript_to_json(transcript));
  QUILO_TRY_VOID(write_transcript_file(folder, bytes));
  if (options_.thumbnails) {
    if (auto saved = save_thumbnail(*options_.thumbnails, options_.image_service, folder, *video_id); !saved)
      QLOG_WARN("no thumbnail for a video: {}", saved.error().display());
  }

  std::vector<core::Segment> segments;
  segments.reserve(transcript.cues.size());
  for (const auto& cue : transcript.cues) {
    core::Segment s;
    s.kind = core::SegmentKind::Transcript;
    s.start_ms = cue.start_ms;
    s.end_ms = cue.end_ms;
    s.text = cue.text;
    segments.push_back(std::move(s));
  }
  core::SourceFieldUpdate fields = video_source_fields(fetched.details);
  fields.file_path = "sources/" + source.id + "/" + std::string(kTranscriptFile);
  fields.text_status = text_status;
  QUILO_TRY_VOID(ctx.db.write([&](core::Tx& tx) -> core::Result<void> {
    QUILO_TRY_VOID(core::replace_segments(tx, source.id, segments));
    return core::update_source_fields(tx, source.id, fields);
  }));
  ctx.report(1.0f);
  return {};
}

}  // namespace quilo::ingest::media
