#include "quilo/ingest/web/paper_pdf.hpp"

#include <unicode/uchar.h>

#include <cstdlib>
#include <variant>

#include "quilo/base/text.hpp"
#include "quilo/core/store/neighbours.hpp"
#include "quilo/ingest/web/links.hpp"

namespace quilo::ingest::web {

std::string_view pdf_via_name(PdfVia via) noexcept {
  switch (via) {
    case PdfVia::OpenAlex: return "OpenAlex";
    case PdfVia::Unpaywall: return "Unpaywall";
    case PdfVia::Preprint: return "Preprint";
    case PdfVia::Publisher: return "Publisher";
    case PdfVia::Library: return "Library";
  }
  return "OpenAlex";
}

std::optional<PaperPdf> try_pdf_candidates(const PaperPdfContext& ctx,
                                           std::span<const std::string> candidates, PdfVia via,
                                           const StopCheck& stop, std::set<std::string>& tried) {
  auto stopped = [&] { return stop && stop(); };
  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    if (!c.starts_with("http://") && !c.starts_with("https://")) continue;
    if (!tried.insert(c).second) continue;
    kept.push_back(c);
  }
  if (ctx.page_fetcher != nullptr) {
    for (const auto& url : kept) {
      if (stopped()) return std::nullopt;
      auto outcome = fetch_link(*ctx.page_fetcher, url, stop);
      if (auto* pdf = std::get_if<LinkPdf>(&outcome)) {
        if (is_acceptable_pdf_body(pdf->bytes)) {
          std::string name = pdf->file_name.value_or("paper.pdf");
          return PaperPdf{std::move(pdf->bytes), std::move(name), via};
        }
      }
    }
  }
  if (ctx.web_view != nullptr) {
    for (const auto& url : kept) {
      if (stopped()) return std::nullopt;
      auto bytes = ctx.web_view->fetch_pdf(url, stop);
      if (bytes && is_acceptable_pdf_body(*bytes)) return PaperPdf{std::move(*bytes), "paper.pdf", via};
    }
  }
  return std::nullopt;
}

std::string surname_key(std::string_view name) {
  auto words = text::split_white_space(name);
  if (words.empty()) return {};
  return core::normalize_title(words.back());
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (auto it = text::code_points(text).begin(); it != text::code_points(text).end(); ++it) {
    char32_t c = *it;
    bool word = it.valid() && (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    if (word) {
      if (start == std::string_view::npos) start = it.offset();
    } else if (start != std::string_view::npos) {
      out.push_back(text.substr(start, it.offset() - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// ---- arXiv Atom replies ----

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_spaces(std::string_view s, std::size_t i) {
  // \s is Unicode white space; the replies are ASCII around ids, but read it properly.
  while (i < s.size()) {
    if (is_space(s[i])) {
      ++i;
      continue;
    }
    auto d = text::decode_at(s, i);
    if (d.value >= 0x80 && text::is_white_space(d.value)) {
      i += d.size;
      continue;
    }
    break;
  }
  return i;
}

bool is_id_char_at(std::string_view s, std::size_t i, std::size_t& size) {
  auto d = text::decode_at(s, i);
  size = d.size;
  return d.value != '<' && !text::is_white_space(d.value);
}
}  // namespace

std::optional<std::string> arxiv_entry_id(std::string_view entry, std::string_view host) {
  std::size_t at = 0;
  while ((at = entry.find("<id>", at)) != std::string_view::npos) {
    std::size_t i = skip_spaces(entry, at + 4);
    at += 4;
    if (entry.substr(i, 4) != "http") continue;
    i += 4;
    if (i < entry.size() && entry[i] == 's') ++i;
    if (entry.substr(i, 3) != "://") continue;
    i += 3;
    if (entry.substr(i, host.size()) != host) continue;
    i += host.size();
    if (entry.substr(i, 5) != "/abs/") continue;
    i += 5;
    std::size_t run_start = i, size = 0;
    while (i < entry.size() && is_id_char_at(entry, i, size)) i += size;
    std::string_view run = entry.substr(run_start, i - run_start);
    std::size_t after = skip_spaces(entry, i);
    if (run.empty() || entry.substr(after, 5) != "</id>") continue;
    // The shortest id whose rest is nothing or a version suffix.
    for (std::size_t k = 1; k <= run.size(); ++k) {
      std::string_view rest = run.substr(k);
      bool version = rest.empty();
      if (!version && rest.size() >= 2 && rest[0] == 'v') {
        version = true;
        for (char c : rest.substr(1)) version = version && is_digit(c);
      }
      if (version) return std::string(run.substr(0, k));
    }
  }
  return std::nullopt;
}

ArxivAtomEntries::ArxivAtomEntries(std::string_view reply, std::string arxiv_host, ArxivEntryParser parser)
    : rest_(reply), host_(std::move(arxiv_host)), parser_(std::move(parser)) {}

std::optional<ArxivEntry> ArxivAtomEntries::next() {
  while (true) {
    auto open = rest_.find("<entry>");
    if (open == std::string_view::npos) return std::nullopt;
    auto close = rest_.find("</entry>", open + 7);
    if (close == std::string_view::npos) {
      rest_ = {};
      return std::nullopt;
    }
    std::string_view body = rest_.substr(open + 7, close - open - 7);
    rest_.remove_prefix(close + 8);
    auto id = arxiv_entry_id(body, host_);
    if (!id || !parser_) continue;
    if (auto entry = parser_(body, *id)) return entry;
  }
}

std::optional<TitleMatch> TitleMatches::next() {
  while (index_ < entries_.size()) {
    const ArxivEntry& e = entries_[index_++];
    if (!core::titles_match(core::normalize_title(e.title), title_)) continue;
    if (year_ && e.year && std::llabs(*year_ - *e.year) > 1) continue;
    return TitleMatch{&e, e.year, e.doi};
  }
  return std::nullopt;
}

}  // namespace quilo::ingest::web
