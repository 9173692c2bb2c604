#include "quilo/ingest/steps/text_step.hpp"

#include <fmt/format.h>
#include "../store_calls.hpp"

#include <filesystem>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"

namespace quilo::ingest {

namespace {

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t at) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
  };
  std::size_t at = 0;
  while (at + 1 < bytes.size()) {
    const char16_t u = unit(at);
    at += 2;
    if (u < 0xD800 || u > 0xDFFF) {
      text::append_utf8(out, u);
    } else if (u <= 0xDBFF && at + 1 < bytes.size() && unit(at) >= 0xDC00 && unit(at) <= 0xDFFF) {
      const char16_t low = unit(at);
      at += 2;
      text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
    } else {
      // An unpaired surrogate; the unit after it is read on its own.
      text::append_utf8(out, text::kReplacementCharacter);
    }
  }
  if (at < bytes.size()) text::append_utf8(out, text::kReplacementCharacter);
  return out;
}

bool is_fence(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const text::Decoded d = text::decode_at(line, i);
    if (!text::is_white_space(d.value)) break;
    i += d.size;
  }
  const std::string_view rest = line.substr(i);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

// The heading text of an ATX heading line, none for any other line.
[[nodiscard]] std::optional<std::string> heading_text(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i > 3) return std::nullopt;
  std::size_t marks = 0;
  while (i + marks < line.size() && line[i + marks] == '#') ++marks;
  if (marks < 1 || marks > 6) return std::nullopt;
  i += marks;
  if (i < line.size() && line[i] != ' ' && line[i] != '\t') return std::nullopt;
  std::string_view t = text::trim_white_space(line.substr(i));
  while (t.ends_with('#')) t.remove_suffix(1);
  t = text::trim_white_space(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string decode_text_file(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::to_valid_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  return text::to_valid_utf8(bytes);
}

Extracted text_to_segments(std::string_view bytes) {
  const std::string decoded = decode_text_file(bytes);
  Extracted out;
  out.fields.text_status = "ok";

  struct Heading {
    std::size_t number;
    std::string text;
  };
  std::optional<Heading> heading;
  std::size_t heading_number = 0;
  std::string buffer;
  bool in_fence = false;

  auto flush = [&] {
    std::string_view t = buffer;
    while (t.starts_with('\n')) t.remove_prefix(1);
    while (t.ends_with('\n')) t.remove_suffix(1);
    // Trailing white space goes; the first line's indentation stays.
    const std::string_view trimmed = text::trim_white_space(t);
    if (!trimmed.empty()) {
      t = t.substr(0, static_cast<std::size_t>(trimmed.data() - t.data()) + trimmed.size());
      core::Segment s;
      s.kind = core::SegmentKind::Section;
      s.text = std::string(t);
      if (heading) {
        s.heading = heading->text;
        s.anchor = std::to_string(heading->number);
      }
      out.segments.push_back(std::move(s));
    }
    buffer.clear();
  };

  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);

    if (is_fence(line)) {
      in_fence = !in_fence;
    } else if (!in_fence) {
      if (auto h = heading_text(line)) {
        flush();
        heading = Heading{heading_number++, std::move(*h)};
        continue;
      }
    }
    buffer += line;
    buffer += '\n';
  }
  flush();
  return out;
}

core::Result<void> TextStep::run(const StepContext& ctx) const {
  const std::string& id = ctx.source.id;
  const std::filesystem::path path = QUILO_TRY(detail::source_file(ctx.db, id));
  // The whole file is decoded in memory: a file past the bound fails its own source instead
  // of the process.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  if (size > kLargestTextFile)
    return std::unexpected(core::CoreError::unreadable(
        fmt::format("This text file is too large to read: {} MiB, more than {} MiB.", size >> 20,
                    kLargestTextFile >> 20)));
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(core::CoreError::from_io(bytes.error()));
  const Extracted extracted = text_to_segments(*bytes);
  return detail::save_extraction(ctx.db, id, extracted.segments, extracted.fields);
}

}  // namespace quilo::ingest
