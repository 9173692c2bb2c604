// The PDF links of a publisher's landing page, read from its meta and link tags with two
// fixed patterns:
//   tags        (?is)<(meta|link)\b([^>]*)>
//   attributes  (?s)([A-Za-z_:.\-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))
// matched here by hand, each in one pass, with the same leftmost-first results.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/ingest/web/links.hpp"

namespace quilo::ingest::web {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Matches `word` (ASCII, lower case) at `at` without regard to case, as a Unicode-aware
// case-insensitive pattern would (the Kelvin sign folds to "k"). Returns the end or npos.
std::size_t match_word_folded(std::string_view text, std::size_t at, std::string_view word) {
  for (char w : word) {
    if (at >= text.size()) return std::string_view::npos;
    if (lower(text[at]) == w) {
      ++at;
      continue;
    }
    if (w == 'k' && text.substr(at, 3) == "\xE2\x84\xAA") {
      at += 3;
      continue;
    }
    return std::string_view::npos;
  }
  return at;
}

bool is_word_char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  auto d = text::decode_at(text, at);
  return d.value == '_' || text::is_alphabetic(d.value) || text::is_numeric(d.value) ||
         text::is_bidi_nonspacing_mark(d.value);
}

bool is_space_at(std::string_view text, std::size_t at, std::size_t& size) {
  if (at >= text.size()) return false;
  auto d = text::decode_at(text, at);
  size = d.size;
  return text::is_white_space(d.value);
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  std::size_t size = 0;
  while (is_space_at(text, at, size)) at += size;
  return at;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c == '.' || c == '-';
}

struct Tag {
  bool is_meta = false;
  std::string_view attributes;
};

std::vector<Tag> scan_tags(std::string_view html) {
  std::vector<Tag> tags;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    std::size_t name_end = match_word_folded(html, at + 1, "meta");
    bool is_meta = name_end != std::string_view::npos;
    if (!is_meta) name_end = match_word_folded(html, at + 1, "link");
    if (name_end == std::string_view::npos || is_word_char_at(html, name_end)) {
      ++at;
      continue;
    }
    std::size_t close = html.find('>', name_end);
    if (close == std::string_view::npos) break;  // no later tag can close either
    tags.push_back({is_meta, html.substr(name_end, close - name_end)});
    at = close + 1;
  }
  return tags;
}

// The attributes of a tag's attribute text, in order.
std::vector<std::pair<std::string_view, std::string_view>> scan_attributes(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t name_start = i;
    std::size_t name_end = i;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    // Every start inside this name meets the same continuation: on failure skip the name.
    std::size_t j = skip_space(text, name_end);
    if (j >= text.size() || text[j] != '=') {
      i = name_end;
      continue;
    }
    j = skip_space(text, j + 1);
    if (j >= text.size()) {
      i = name_end;
      continue;
    }
    std::string_view value;
    std::size_t end;
    if (text[j] == '"' || text[j] == '\'') {
      std::size_t close = text.find(text[j], j + 1);
      if (close == std::string_view::npos) {
        i = name_end;
        continue;
      }
      value = text.substr(j + 1, close - j - 1);
      end = close + 1;
    } else {
      std::size_t k = j;
      std::size_t size = 0;
      while (k < text.size() && text[k] != '"' && text[k] != '\'' && text[k] != '>' &&
             !is_space_at(text, k, size))
        ++k;
      if (k == j) {
        i = name_end;
        continue;
      }
      value = text.substr(j, k - j);
      end = k;
    }
    out.emplace_back(text.substr(name_start, name_end - name_start), value);
    i = end;
  }
  return out;
}

[[nodiscard]] std::optional<std::string_view> attribute(
    const std::vector<std::pair<std::string_view, std::string_view>>& attrs, std::string_view name) {
  for (const auto& [n, v] : attrs)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string replace_amp(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value.substr(i, 5) == "&amp;") {
      out.push_back('&');
      i += 5;
    } else {
      out.push_back(value[i++]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> find_pdf_links(std::string_view html, std::string_view page_url) {
  std::vector<std::string> meta_values, link_values;
  for (const Tag& tag : scan_tags(html)) {
    auto attrs = scan_attributes(tag.attributes);
    if (tag.is_meta) {
      auto name = attribute(attrs, "name");
      auto content = attribute(attrs, "content");
      if (!name || !content) continue;
      if (iequals(*name, "citation_pdf_url")) {
        meta_values.emplace_back(*content);
      } else if (iequals(*name, "dc.identifier") || iequals(*name, "dcterms.identifier")) {
        std::string lowered = text::to_lower(*content);
        if (lowered.ends_with(".pdf")) meta_values.emplace_back(*content);
      }
    } else {
      auto type = attribute(attrs, "type");
      auto rel = attribute(attrs, "rel");
      auto href = attribute(attrs, "href");
      if (!type || !rel || !href) continue;
      if (!iequals(*type, "application/pdf")) continue;
      if (text::to_lower(*rel).find("alternate") == std::string::npos) continue;
      link_values.emplace_back(*href);
    }
  }
  auto base = base::parse_url(page_url);
  std::vector<std::string> out;
  auto take = [&](const std::string& raw) {
    std::string value = replace_amp(text::trim_white_space(raw));
    auto resolved = base ? base::parse_url(value, &*base) : base::parse_url(value);
    if (!resolved) return;
    if (resolved->scheme() != "http" && resolved->scheme() != "https") return;
    std::string href = resolved->href();
    for (const auto& seen : out)
      if (seen == href) return;
    out.push_back(std::move(href));
  };
  for (const auto& v : meta_values) take(v);
  for (const auto& v : link_values) take(v);
  return out;
}

}  // namespace quilo::ingest::web
