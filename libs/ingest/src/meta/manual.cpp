#include "quilo/ingest/meta/manual.hpp"

#include <fmt/format.h>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/store/author_names.hpp"
#include "quilo/ingest/meta/identifiers.hpp"

namespace quilo::ingest::meta {
namespace {

using core::CoreError;

// Trimmed, with every inner run of white space (line breaks too) one space; none when blank.
[[nodiscard]] std::optional<std::string> cleaned(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string c = text::collapse_white_space(*value);
  if (c.empty()) return std::nullopt;
  return c;
}

bool strip_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

[[nodiscard]] core::Result<std::optional<std::string>> checked_doi(const std::optional<std::string>& typed) {
  const std::optional<std::string> c = cleaned(typed);
  if (!c) return std::nullopt;
  const std::string lower = text::to_lower(*c);
  std::string_view rest = lower;
  if (!strip_prefix(rest, "https://")) strip_prefix(rest, "http://");
  strip_prefix(rest, "dx.doi.org/");
  strip_prefix(rest, "doi.org/");
  strip_prefix(rest, "doi:");
  rest = text::trim_white_space(rest);
  const std::optional<std::string> found = find_doi(rest);
  if (!found || *found != rest)
    return std::unexpected(CoreError::invalid(fmt::format("{} isn't a DOI (10.xxxx/...)", *c)));
  return found;
}

bool only_version_suffix(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == 'v') ++i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  return i == rest.size();
}

[[nodiscard]] core::Result<std::optional<std::string>> checked_arxiv_id(
    const std::optional<std::string>& typed) {
  const std::optional<std::string> c = cleaned(typed);
  if (!c) return std::nullopt;
  const std::string lower = text::to_lower(*c);
  const std::optional<std::string> found =
      lower.find("arxiv") != std::string::npos ? find_arxiv_id(*c) : find_arxiv_id("arXiv:" + *c);
  const auto refuse = [&] {
    return std::unexpected(CoreError::invalid(fmt::format("{} isn't an arXiv ID", *c)));
  };
  if (!found) return refuse();
  const std::string id = text::to_lower(*found);
  const std::size_t at = lower.find(id);
  if (at == std::string::npos || !only_version_suffix(std::string_view(lower).substr(at + id.size())))
    return refuse();
  return found;
}

}  // namespace

core::Result<core::Metadata> save_manual_metadata(const core::Db& db, std::string_view source_id,
                                                  const MetadataEdit& edit) {
  core::Metadata m;
  m.title = text::collapse_white_space(edit.title);
  if (m.title.empty()) return std::unexpected(CoreError::invalid("a title is required"));
  if (edit.year && (*edit.year < 1000 || *edit.year > 9999))
    return std::unexpected(CoreError::invalid(fmt::format("year {}", *edit.year)));
  m.year = edit.year;
  for (const std::string& typed : edit.authors)
    if (auto author = core::parse_author_names(typed)) m.authors.push_back(std::move(*author));
  m.venue = cleaned(edit.venue);
  m.doi = QUILO_TRY(checked_doi(edit.doi));
  m.arxiv_id = QUILO_TRY(checked_arxiv_id(edit.arxiv_id));
  if (edit.abstract) {
    const std::string_view trimmed = text::trim_white_space(*edit.abstract);
    if (!trimmed.empty()) m.abstract = std::string(trimmed);
  }
  m.metadata_status = "manual";
  QUILO_TRY_VOID(core::set_source_metadata(db, source_id, m));
  return core::get_source_metadata(db, source_id);
}

}  // namespace quilo::ingest::meta
