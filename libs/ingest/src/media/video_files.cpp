#include "quilo/ingest/media/video_files.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/ingest/media/youtube.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::ingest::media {
namespace fs = std::filesystem;

std::string language_from_locale(const std::function<std::optional<std::string>(std::string_view)>& env) {
  std::optional<std::string> raw;
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    if (value && !value->empty() && text::is_valid_utf8(*value)) {
      raw = std::move(value);
      break;
    }
  }
  // Where the system keeps no other record of the user's language, none set means English.
  if (!raw) return "en";
  std::string primary = primary_language(text::trim_white_space(*raw));
  bool letters = primary.size() >= 2 && primary.size() <= 3 &&
                 std::all_of(primary.begin(), primary.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return letters ? primary : "en";
}

std::string system_language() {
  static const std::string language = language_from_locale(platform::env_var);
  return language;
}

core::Result<std::string> transcript_to_json(const Transcript& transcript) {
  Json doc = Json::object();
  doc["video_id"] = transcript.video_id;
  doc["lang"] = transcript.lang;
  doc["author"] = transcript.author;
  Json cues = Json::array();
  for (const auto& cue : transcript.cues) {
    Json c = Json::object();
    c["start_ms"] = cue.start_ms;
    c["end_ms"] = cue.end_ms;
    c["text"] = cue.text;
    cues.push_back(std::move(c));
  }
  doc["cues"] = std::move(cues);
  if (transcript.source) doc["source"] = *transcript.source;
  if (transcript.model) doc["model"] = *transcript.model;
  try {
    return doc.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(core::CoreError::invalid("transcript: " + json_error_text(e)));
  }
}

core::Result<void> write_transcript_file(const fs::path& folder, std::string_view bytes) {
  const fs::path part = folder / (std::string(kTranscriptFile) + ".part");
  auto file = platform::File::open(part, platform::File::Mode::CreateOrTruncate);
  if (!file) return std::unexpected(core::CoreError::from_io(file.error()));
  if (auto w = file->write_all(bytes); !w) return std::unexpected(core::CoreError::from_io(w.error()));
  if (auto c = file->close(); !c) return std::unexpected(core::CoreError::from_io(c.error()));
  std::error_code ec;
  fs::rename(part, folder / kTranscriptFile, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  return {};
}

core::Result<void> save_thumbnail(const net::Client& client, std::string_view image_service,
                                  const fs::path& folder, std::string_view video_id) {
  const fs::path target = folder / kThumbnailFile;
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) return {};
  const fs::path part = folder / (std::string(kThumbnailFile) + ".part");
  auto discard = [&] {
    std::error_code ignored;
    fs::remove(part, ignored);
  };

  net::DownloadRequest request;
  request.url = std::string(image_service) + "/vi/" + std::string(video_id) + "/hqdefault.jpg";
  request.path = part;
  request.cancelled = [] { return false; };
  if (auto done = client.download(request); !done) {
    discard();
    return std::unexpected(core::CoreError::invalid("thumbnail: " + done.error().display()));
  }

  auto file = platform::File::open(part, platform::File::Mode::Read);
  if (!file) {
    discard();
    return std::unexpected(core::CoreError::from_io(file.error()));
  }
  std::uint8_t head[3] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    auto n = file->read(std::span(head + got, sizeof head - got));
    if (!n) {
      discard();
      return std::unexpected(core::CoreError::from_io(n.error()));
    }
    if (*n == 0) break;
    got += *n;
  }
  [[maybe_unused]] auto closed = file->close();  // read only: nothing to lose
  if (got < sizeof head) {
    discard();
    return std::unexpected(core::CoreError::from_io(std::make_error_code(std::errc::io_error),
                                                    "the thumbnail ended before 3 bytes"));
  }
  if (head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF) {
    discard();
    return std::unexpected(core::CoreError::invalid("thumbnail isn't a JPEG"));
  }
  fs::rename(part, target, ec);
  if (ec) {
    discard();
    return std::unexpected(core::CoreError::from_io(ec));
  }
  return {};
}

core::SourceFieldUpdate video_source_fields(const VideoInfo& details) {
  core::SourceFieldUpdate update;
  auto trimmed = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    std::string_view t = text::trim_white_space(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  update.title = trimmed(details.title);
  update.site_name = trimmed(details.channel);
  if (!update.site_name) update.site_name = trimmed(details.uploader);
  if (details.upload_date && details.upload_date->size() == 8) {
    std::string_view year = std::string_view(*details.upload_date).substr(0, 4);
    std::string_view digits = year;
    bool negative = false;
    if (digits.starts_with('+') || digits.starts_with('-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::int64_t value = 0;
      for (char c : digits) value = value * 10 + (c - '0');
      update.year = negative ? -value : value;
    }
  }
  if (details.duration && std::isfinite(*details.duration) && *details.duration > 0) {
    double rounded = std::round(*details.duration);
    update.duration_seconds = rounded >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                               : static_cast<std::int64_t>(rounded);
  }
  update.abstract = trimmed(details.description);
  update.metadata_status = "matched";
  return update;
}

ProgressFn ytdlp_install_progress(ProgressFn job_progress) {
  return [progress = std::move(job_progress)](float f) {
    if (progress) progress(f * 0.1f);
  };
}

}  // namespace quilo::ingest::media
