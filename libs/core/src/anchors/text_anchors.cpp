// Text anchors, the anchorable text of web pages and transcripts, and cue grouping.

#include "quilo/core/anchors/text_anchors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/html/body_text.hpp"
#include "quilo/html/html.hpp"

namespace quilo::core {

QUILO_JSON_RECORD(Cue, start_ms, end_ms, text)

namespace {

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) text::append_utf8(out, c);
  return out;
}

// A sentence end, looking back over closing quotes, brackets and apostrophes.
bool ends_sentence(std::string_view passage) {
  std::u32string chars = text::decode_utf8(passage);
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
    switch (*it) {
      case U'"':
      case U'\'':
      case U')':
      case U']':
      case U'\u2019':
      case U'\u201D': continue;
      case U'.':
      case U'!':
      case U'?':
      case U'\u2026':
      case U'\u3002':
      case U'\uFF01':
      case U'\uFF1F': return true;
      default: return false;
    }
  }
  return false;
}

template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_integer(const JsonValue& obj,
                                                                            const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  try {
    T value{};
    json_detail::read_value(*it, value);  // a negative offset fails its range check
    return std::optional<T>{value};
  } catch (const JsonValue::exception& e) {
    return std::unexpected(fmt::format("{}: {}", key, json_error_text(e)));
  }
}

}  // namespace

Json text_anchor_to_json(const TextAnchor& a) {
  Json j = Json::object();
  j["quote"] = a.quote;
  j["prefix"] = a.prefix;
  j["suffix"] = a.suffix;
  j["start"] = a.start;
  j["end"] = a.end;
  if (a.t_start_ms) j["t_start_ms"] = *a.t_start_ms;
  if (a.t_end_ms) j["t_end_ms"] = *a.t_end_ms;
  return j;
}

std::expected<TextAnchor, std::string> text_anchor_from_json(const JsonValue& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("an anchor is an object, not {}", v.type_name()));
  TextAnchor a;
  auto text_member = [&](const char* key, std::string& out,
                         bool required) -> std::expected<void, std::string> {
    auto it = v.find(key);
    if (it == v.end()) {
      if (required) return std::unexpected(fmt::format("key '{}' not found", key));
      return {};
    }
    if (!it->is_string())
      return std::unexpected(fmt::format("{} must be a string, not {}", key, it->type_name()));
    out = it->get<std::string>();
    return {};
  };
  if (auto r = text_member("quote", a.quote, true); !r) return std::unexpected(r.error());
  if (auto r = text_member("prefix", a.prefix, false); !r) return std::unexpected(r.error());
  if (auto r = text_member("suffix", a.suffix, false); !r) return std::unexpected(r.error());
  for (auto [key, field] : {std::pair{"start", &a.start}, std::pair{"end", &a.end}}) {
    if (v.find(key) == v.end()) return std::unexpected(fmt::format("key '{}' not found", key));
    auto read = optional_integer<std::uint64_t>(v, key);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(fmt::format("{} must be a non-negative integer, not null", key));
    *field = **read;
  }
  for (auto [key, field] : {std::pair{"t_start_ms", &a.t_start_ms}, std::pair{"t_end_ms", &a.t_end_ms}}) {
    auto read = optional_integer<std::int64_t>(v, key);
    if (!read) return std::unexpected(read.error());
    *field = *read;
  }
  return a;
}

// ---- TextBuilder ----

void TextBuilder::push_text(std::string_view piece) {
  for (char32_t c : text::code_points(piece)) {
    if (text::is_white_space(c)) {
      pending_space_ = !buffer_.empty();
      continue;
    }
    if (pending_space_) {
      buffer_ += ' ';
      ++buffer_count_;
      pending_space_ = false;
    }
    text::append_utf8(buffer_, c);
    ++buffer_count_;
  }
}

void TextBuilder::end_block(std::optional<std::int64_t> t_start_ms, std::optional<std::int64_t> t_end_ms) {
  pending_space_ = false;
  if (buffer_.empty()) return;
  std::uint64_t start = count_;
  if (!blocks_.empty()) {
    text_ += '\n';
    start = count_ + 1;
  }
  std::uint64_t end = start + buffer_count_;
  text_ += buffer_;
  buffer_.clear();
  buffer_count_ = 0;
  count_ = end;
  blocks_.push_back({start, end, t_start_ms, t_end_ms});
}

// ---- saved web pages ----

namespace {

// A saved page is our own cleaned article, written once from a page parsed within the page
// limits. These limits sit well above anything such a page holds, so that all of its text can
// be highlighted, and keep its blocks however deep they nest; a damaged file stays bounded.
html::Limits saved_page_limits() {
  html::Limits limits;
  limits.max_input = 32 * 1024 * 1024;
  limits.max_nodes = 1'000'000;
  limits.max_depth = html::kAnyDepth;
  return limits;
}

struct BlockText final : html::TextSink {
  TextBuilder builder;
  void text(std::string_view piece) override { builder.push_text(piece); }
  void block_edge() override { builder.end_block(); }
};

}  // namespace

HtmlText html_text_blocks(std::string_view page) {
  html::Document doc = html::parse(page, saved_page_limits());
  BlockText blocks;
  html::body_text(doc, blocks);
  blocks.builder.end_block();
  return {blocks.builder.take_text(), blocks.builder.take_blocks()};
}

// ---- transcripts ----

std::vector<Cue> group_cues(const std::vector<Cue>& cues) {
  std::vector<Cue> passages;
  std::optional<Cue> open;
  for (const Cue& c : cues) {
    if (!open) {
      open = Cue{c.start_ms, c.end_ms, {}};
    } else if ((c.end_ms - open->start_ms > 10000 && open->end_ms - open->start_ms >= 2000) ||
               c.start_ms - open->end_ms >= 3000) {
      passages.push_back(std::move(*open));
      open = Cue{c.start_ms, c.end_ms, {}};
    } else if (!open->text.empty()) {
      open->text += ' ';
    }
    open->text += c.text;
    open->end_ms = std::max(open->end_ms, c.end_ms);
    if (!open->text.empty() && ends_sentence(open->text) && open->end_ms - open->start_ms >= 2000) {
      passages.push_back(std::move(*open));
      open.reset();
    }
  }
  if (open) passages.push_back(std::move(*open));
  return passages;
}

std::expected<std::vector<Cue>, std::string> read_transcript(std::string_view json) {
  try {
    JsonValue doc = JsonValue::parse(json);
    if (!doc.is_object())
      return std::unexpected(fmt::format("type must be object, but is {}", doc.type_name()));
    auto it = doc.find("cues");
    if (it == doc.end()) return std::vector<Cue>{};
    std::vector<Cue> cues;
    json_detail::read_value(*it, cues);
    return cues;
  } catch (const JsonValue::exception& e) { return std::unexpected(json_error_text(e)); }
}

SourceText transcript_source_text(const std::vector<Cue>& cues) {
  TextBuilder builder;
  for (const Cue& passage : group_cues(cues)) {
    builder.push_text(passage.text);
    builder.end_block(passage.start_ms, passage.end_ms);
  }
  return {"transcript", builder.take_text(), builder.take_blocks()};
}

// ---- sources ----

Result<SourceText> load_source_text(const Db& db, std::string_view source_id) {
  struct Located {
    std::string kind;
    std::filesystem::path file;
  };
  Located located = QUILO_TRY(db.read([&](Conn& c) -> Result<Located> {
    auto source = QUILO_TRY(find_source_by(c, "s.id", source_id));
    if (!source) return std::unexpected(CoreError::not_found(fmt::format("source {}", source_id)));
    auto file = QUILO_TRY(source_file_path(c, source_id));
    if (!file) return std::unexpected(CoreError::not_found(fmt::format("file for source {}", source_id)));
    return Located{std::move(source->kind), std::move(*file)};
  }));

  // The file is read after the reader went back to the pool.
  auto bytes = base::read_file(located.file);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(CoreError::not_found(fmt::format("the text of {}", source_id)));
    return std::unexpected(CoreError::from_io(bytes.error()));
  }
  if (located.kind == "web") {
    HtmlText page = html_text_blocks(*bytes);
    return SourceText{"web", std::move(page.text), std::move(page.blocks)};
  }
  if (located.kind == "youtube") {
    auto cues = read_transcript(*bytes);
    if (!cues) return std::unexpected(CoreError::invalid(fmt::format("transcript: {}", cues.error())));
    return transcript_source_text(*cues);
  }
  return std::unexpected(
      CoreError::invalid(fmt::format("a {} source has no text to highlight", located.kind)));
}

Result<TextAnchor> make_anchor(const SourceText& source, std::uint64_t start, std::uint64_t end) {
  std::u32string chars = text::decode_utf8(source.text);
  std::uint64_t n = chars.size();
  std::uint64_t e = std::min(end, n);
  std::uint64_t s = std::min(start, e);
  while (s < e && text::is_white_space(chars[s])) ++s;
  while (e > s && text::is_white_space(chars[e - 1])) --e;
  if (s == e) return std::unexpected(CoreError::invalid("nothing selected to highlight"));

  std::u32string_view all(chars);
  TextAnchor anchor;
  anchor.quote = encode(all.substr(s, e - s));
  std::uint64_t before = s > kAnchorContextChars ? s - kAnchorContextChars : 0;
  anchor.prefix = encode(all.substr(before, s - before));
  anchor.suffix = encode(all.substr(e, std::min<std::uint64_t>(kAnchorContextChars, n - e)));
  anchor.start = s;
  anchor.end = e;
  auto first_block_ending_after = [&](std::uint64_t at) {
    return std::find_if(source.blocks.begin(), source.blocks.end(),
                        [&](const TextBlock& b) { return b.end > at; });
  };
  if (auto b = first_block_ending_after(s); b != source.blocks.end()) anchor.t_start_ms = b->t_start_ms;
  if (auto b = first_block_ending_after(e - 1); b != source.blocks.end()) anchor.t_end_ms = b->t_end_ms;
  return anchor;
}

Result<TextAnchor> make_text_anchor(const Db& db, std::string_view source_id, std::uint64_t start,
                                    std::uint64_t end) {
  SourceText source = QUILO_TRY(load_source_text(db, source_id));
  return make_anchor(source, start, end);
}

}  // namespace quilo::core
