#include "quilo/ingest/media/captions.hpp"

#include <algorithm>

#include "quilo/base/text.hpp"
#include "strict_json.hpp"

namespace quilo::ingest::media {
namespace {
using detail::Fields;

// Unwraps a field read inside a function returning std::expected<_, std::string>.
#define QUILO_FIELD(expr)                                           \
  ({                                                                \
    auto&& field_ = (expr);                                         \
    if (!field_) return std::unexpected(std::move(field_).error()); \
    std::move(field_).value();                                      \
  })

struct Event {
  std::int64_t start = 0;
  std::int64_t duration = 0;
  std::int64_t append = 0;
  std::string text;  // the pieces joined
};

[[nodiscard]] std::expected<Event, std::string> read_event(const JsonValue& value) {
  Fields f = QUILO_FIELD(Fields::of(value, "an event"));
  Event e;
  e.start = QUILO_FIELD(f.integer("tStartMs")).value_or(0);
  e.duration = QUILO_FIELD(f.integer("dDurationMs")).value_or(0);
  e.append = QUILO_FIELD(f.integer("aAppend")).value_or(0);
  if (const JsonValue* segs = QUILO_FIELD(f.array("segs"))) {
    for (const JsonValue& seg : *segs) {
      Fields s = QUILO_FIELD(Fields::of(seg, "a piece"));
      e.text += QUILO_FIELD(s.text("utf8")).value_or("");
    }
  }
  return e;
}

}  // namespace

std::expected<VideoInfo, std::string> read_video_info(std::string_view json_text) {
  JsonValue doc = QUILO_FIELD(detail::parse_strict(json_text));
  Fields f = QUILO_FIELD(Fields::of(doc, "the details"));
  VideoInfo info;
  info.id = QUILO_FIELD(f.text_or_null("id"));
  info.title = QUILO_FIELD(f.text_or_null("title"));
  info.channel = QUILO_FIELD(f.text_or_null("channel"));
  info.uploader = QUILO_FIELD(f.text_or_null("uploader"));
  info.duration = QUILO_FIELD(f.number_or_null("duration"));
  info.upload_date = QUILO_FIELD(f.text_or_null("upload_date"));
  info.description = QUILO_FIELD(f.text_or_null("description"));
  info.language = QUILO_FIELD(f.text_or_null("language"));
  info.live_status = QUILO_FIELD(f.text_or_null("live_status"));
  info.availability = QUILO_FIELD(f.text_or_null("availability"));
  if (const JsonValue* subtitles = QUILO_FIELD(f.object_or_null("subtitles"))) {
    for (const auto& [lang, value] : subtitles->items())
      if (!lang.starts_with('\0')) info.subtitle_languages.push_back(lang);
  }
  return info;
}

std::expected<std::vector<TranscriptCue>, std::string> json3_cues(std::string_view json_text) {
  JsonValue doc = QUILO_FIELD(detail::parse_strict(json_text));
  Fields f = QUILO_FIELD(Fields::of(doc, "the caption document"));
  std::vector<Event> events;
  if (const JsonValue* list = QUILO_FIELD(f.array("events"))) {
    // Every event is read before any cue is made: one that does not read fails the document.
    for (const JsonValue& value : *list) events.push_back(QUILO_FIELD(read_event(value)));
  }
  std::vector<TranscriptCue> cues;
  for (const Event& e : events) {
    if (e.append != 0) continue;
    std::string text = text::collapse_white_space(e.text);
    if (text.empty()) continue;
    std::int64_t start = std::max<std::int64_t>(e.start, 0);
    std::int64_t length = std::max<std::int64_t>(e.duration, 0);
    // A start near the top of the range and a long length would overflow; the end stops there.
    std::int64_t end = length > INT64_MAX - start ? INT64_MAX : start + length;
    cues.push_back({std::move(text), start, end});
  }
  std::stable_sort(cues.begin(), cues.end(),
                   [](const TranscriptCue& a, const TranscriptCue& b) { return a.start_ms < b.start_ms; });
  for (std::size_t i = 0; i + 1 < cues.size(); ++i) {
    const auto next = cues[i + 1].start_ms;
    if (next > cues[i].start_ms && next < cues[i].end_ms) cues[i].end_ms = next;
  }
  return cues;
}

}  // namespace quilo::ingest::media
