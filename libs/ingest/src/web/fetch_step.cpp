#include "quilo/ingest/web/fetch_step.hpp"

#include <fmt/format.h>

#include <set>

#include "../store_calls.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"
#include "quilo/base/url.hpp"
#include "quilo/core/store/author_names.hpp"
#include "quilo/html/html.hpp"
#include "quilo/ingest/web/links.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest::web {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::fetch";

using core::CoreError;
using core::Result;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A failure that trying again soon may mend is Invalid (the job tries once more); one that
// will not change is Unreadable.
CoreError failure_error(const LinkFailure& f) {
  switch (f.reason) {
    case LinkFailure::Reason::Transport:
    case LinkFailure::Reason::Cancelled: return CoreError::invalid(f.message);
    case LinkFailure::Reason::Status:
      if (f.status == 408 || f.status == 429 || f.status >= 500) return CoreError::invalid(f.message);
      return CoreError::unreadable(f.message);
    case LinkFailure::Reason::PdfTooLarge:
    case LinkFailure::Reason::NotPdf: return CoreError::unreadable(f.message);
  }
  return CoreError::invalid(f.message);
}

// Statuses behind which a browser with the user's cookies may still get the page.
bool blocked_status(std::uint16_t status) {
  return status == 401 || status == 403 || status == 407 || status == 429 || status == 451 || status == 503;
}

std::string without_fragment(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return std::string(url);
  return parsed->serialize(true);
}

[[nodiscard]] std::optional<std::int64_t> year_of(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  const std::string& d = *date;
  for (std::size_t i = 0; i + 4 <= d.size(); ++i) {
    bool digits = true;
    for (std::size_t k = 0; k < 4; ++k) digits = digits && d[i + k] >= '0' && d[i + k] <= '9';
    bool alone = (i == 0 || !(d[i - 1] >= '0' && d[i - 1] <= '9')) &&
                 (i + 4 == d.size() || !(d[i + 4] >= '0' && d[i + 4] <= '9'));
    if (digits && alone) {
      std::int64_t y = std::stoll(d.substr(i, 4));
      if (y >= 1000 && y <= 2999) return y;
    }
  }
  return std::nullopt;
}

// The author line cut into names: at commas, ampersands and semicolons, then at " and ".
std::vector<core::Author> byline_authors(const std::string& byline) {
  std::vector<std::string> pieces;
  std::string current;
  auto push = [&](std::string piece) {
    std::size_t at = 0;
    while (true) {
      auto and_at = piece.find(" and ", at);
      std::string part = piece.substr(at, and_at == std::string::npos ? std::string::npos : and_at - at);
      if (!text::is_blank(part)) pieces.emplace_back(text::trim_white_space(part));
      if (and_at == std::string::npos) break;
      at = and_at + 5;
    }
  };
  for (char c : byline) {
    if (c == ',' || c == '&' || c == ';') {
      push(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  push(current);
  if (pieces.size() > 100) pieces.resize(100);
  return core::collect_names(core::author_names_from_pieces(pieces));
}

bool is_html_type(const std::optional<std::string>& type) {
  if (!type) return true;  // no type: look at the bytes
  std::string t = lower_ascii(*type);
  return t.find("html") != std::string::npos || t.find("xml") != std::string::npos;
}

bool is_plain_text_type(const std::optional<std::string>& type) {
  return type && lower_ascii(*type).starts_with("text/plain");
}

bool looks_like_login(std::string_view html) {
  std::string lower = lower_ascii(html.substr(0, 2 * 1024 * 1024));
  return lower.find("type=\"password\"") != std::string::npos ||
         lower.find("type='password'") != std::string::npos ||
         lower.find("type=password") != std::string::npos;
}

std::size_t letter_count(std::string_view s) {
  std::size_t n = 0;
  for (char32_t c : text::code_points(s)) n += text::is_alphabetic(c) ? 1 : 0;
  return n;
}

class Run {
 public:
  Run(const FetchStepDeps& deps, const StepContext& ctx) : deps_(deps), ctx_(ctx) {
    stop_ = [this] { return ctx_.cancelled(); };
  }

  [[nodiscard]] Result<void> go();

 private:
  [[nodiscard]] Result<void> fetch_web(const std::string& url, bool want_pdf);
  [[nodiscard]] Result<void> fetch_pdf_link(const std::string& url);
  [[nodiscard]] std::optional<std::string> pdf_through_browser(const LinkFailure& f, const std::string& url);
  [[nodiscard]] Result<void> fetch_google(const LinkFetch::Google& g);
  [[nodiscard]] Result<void> fetch_doi(const std::string& doi);
  [[nodiscard]] Result<void> store_pdf(std::string_view file_name, std::string bytes);
  [[nodiscard]] std::optional<PaperPdf> pdf_from_page(const std::string& html, const std::string& page_url);
  [[nodiscard]] Result<void> save_page(std::string html_text, const std::string& page_url);
  PaperPdfContext pdf_context() const;

  const FetchStepDeps& deps_;
  const StepContext& ctx_;
  StopCheck stop_;
  core::Source source_;
  std::set<std::string> tried_;
};

PaperPdfContext Run::pdf_context() const {
  PaperPdfContext c;
  c.metadata = deps_.metadata_client.get();
  c.services = deps_.services;
  c.page_fetcher = deps_.page_fetcher.get();
  c.web_view = deps_.web_view.get();
  c.doi_resolver = deps_.doi_resolver;
  return c;
}

Result<void> Run::store_pdf(std::string_view file_name, std::string bytes) {
  if (!deps_.store_pdf)
    return std::unexpected(CoreError::invalid("This link gives a PDF, which this build can't store."));
  ctx_.report(0.5);
  return deps_.store_pdf(ctx_, *source_.url, file_name.empty() ? "paper.pdf" : file_name, std::move(bytes));
}

std::optional<PaperPdf> Run::pdf_from_page(const std::string& html, const std::string& page_url) {
  auto links = find_pdf_links(html, page_url);
  if (links.empty()) return std::nullopt;
  return try_pdf_candidates(pdf_context(), links, PdfVia::Publisher, stop_, tried_);
}

Result<void> Run::go() {
  source_ = QUILO_TRY(detail::load_source(ctx_.db, ctx_.source.id));
  if (!source_.url || text::is_blank(*source_.url)) {
    // A file added from disk: nothing to download, the reading steps take it from here.
    if (source_.kind != "web") return {};
    return std::unexpected(CoreError::invalid("This web source has no address to fetch."));
  }
  const std::string url = *source_.url;
  std::optional<LinkFetch> how = deps_.classify ? deps_.classify(url) : std::nullopt;
  if (!how) how = LinkFetch{LinkFetch::Web{without_fragment(url)}};
  if (std::holds_alternative<LinkFetch::YouTube>(how->how))
    return std::unexpected(
        CoreError::invalid("A video link is read by the video step, not fetched as a page."));
  if (auto* g = std::get_if<LinkFetch::Google>(&how->how)) return fetch_google(*g);
  if (auto* a = std::get_if<LinkFetch::Arxiv>(&how->how)) return fetch_pdf_link(a->pdf_url);
  if (auto* d = std::get_if<LinkFetch::Doi>(&how->how)) return fetch_doi(d->doi);
  const auto& web = std::get<LinkFetch::Web>(how->how);
  return fetch_web(web.page_url, source_.kind != "web");
}

Result<void> Run::fetch_google(const LinkFetch::Google& g) {
  auto outcome = fetch_link(*deps_.page_fetcher, g.export_url, stop_);
  if (auto* pdf = std::get_if<LinkPdf>(&outcome))
    return store_pdf(pdf->file_name.value_or("document.pdf"), std::move(pdf->bytes));
  if (auto* f = std::get_if<LinkFailure>(&outcome)) {
    if (f->reason == LinkFailure::Reason::Status &&
        (f->status == 401 || f->status == 403 || f->status == 404))
      return std::unexpected(CoreError::unreadable(std::string(kGoogleNotShared)));
    return std::unexpected(failure_error(*f));
  }
  return std::unexpected(CoreError::unreadable(std::string(kGoogleNotShared)));  // a sign-in page
}

// A PDF that the site refuses to a plain download may still come through the browser.
std::optional<std::string> Run::pdf_through_browser(const LinkFailure& f, const std::string& url) {
  if (!deps_.web_view || f.reason != LinkFailure::Reason::Status || !blocked_status(f.status) || stop_())
    return std::nullopt;
  auto bytes = deps_.web_view->fetch_pdf(url, stop_);
  if (!bytes || !is_acceptable_pdf_body(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

Result<void> Run::fetch_pdf_link(const std::string& url) {
  auto outcome = fetch_link(*deps_.page_fetcher, url, stop_);
  if (auto* pdf = std::get_if<LinkPdf>(&outcome))
    return store_pdf(pdf->file_name.value_or("paper.pdf"), std::move(pdf->bytes));
  if (auto* f = std::get_if<LinkFailure>(&outcome)) {
    if (auto bytes = pdf_through_browser(*f, url)) return store_pdf("paper.pdf", std::move(*bytes));
    return std::unexpected(failure_error(*f));
  }
  auto& page = std::get<LinkPage>(outcome).reply;
  std::string html = decode_html_bytes(page.body, page.content_type);
  if (auto pdf = pdf_from_page(html, page.final_url)) return store_pdf(pdf->file_name, std::move(pdf->bytes));
  return std::unexpected(CoreError::unreadable(std::string(kNotAPdf)));
}

Result<void> Run::fetch_doi(const std::string& doi) {
  std::string resolver = deps_.doi_resolver;
  while (resolver.ends_with('/')) resolver.pop_back();
  const std::string landing = resolver + "/" + doi;
  std::optional<std::string> landing_html;
  std::string landing_url = landing;
  auto outcome = fetch_link(*deps_.page_fetcher, landing, stop_);
  if (auto* pdf = std::get_if<LinkPdf>(&outcome))
    return store_pdf(pdf->file_name.value_or("paper.pdf"), std::move(pdf->bytes));
  if (stop_()) return {};
  if (auto* page = std::get_if<LinkPage>(&outcome)) {
    if (!page->reply.cut && !is_bot_challenge(page->reply.body) && is_html_type(page->reply.content_type)) {
      landing_html = decode_html_bytes(page->reply.body, page->reply.content_type);
      landing_url = page->reply.final_url;
      if (auto pdf = pdf_from_page(*landing_html, landing_url))
        return store_pdf(pdf->file_name, std::move(pdf->bytes));
    }
  }
  if (deps_.find_paper_pdf && !stop_()) {
    PaperPdfRequest request;
    request.doi = doi;
    request.year = source_.year;
    // A link's provisional title ("doi:...") is no paper title.
    if (!source_.title.starts_with("doi:") && source_.title != *source_.url) request.title = source_.title;
    auto found = deps_.find_paper_pdf(pdf_context(), request, stop_);
    if (found.found) return store_pdf(found.found->file_name, std::move(found.found->bytes));
  }
  if (stop_()) return {};
  // No PDF anywhere: the landing page itself is what the user can read.
  if (landing_html && source_.kind == "web") return save_page(std::move(*landing_html), landing_url);
  return std::unexpected(CoreError::unreadable(std::string(kNoPaperPdf)));
}

Result<void> Run::fetch_web(const std::string& url, bool want_pdf) {
  auto outcome = fetch_link(*deps_.page_fetcher, url, stop_);
  ctx_.report(0.2);
  if (auto* pdf = std::get_if<LinkPdf>(&outcome))
    return store_pdf(pdf->file_name.value_or("paper.pdf"), std::move(pdf->bytes));
  std::optional<std::string> html;
  std::string page_url = url;
  bool challenged = false;
  if (auto* f = std::get_if<LinkFailure>(&outcome)) {
    if (f->reason == LinkFailure::Reason::Cancelled) return {};
    if (want_pdf) {
      if (auto bytes = pdf_through_browser(*f, url)) return store_pdf("paper.pdf", std::move(*bytes));
    }
    if (!(f->reason == LinkFailure::Reason::Status && blocked_status(f->status) && deps_.web_view))
      return std::unexpected(failure_error(*f));
    challenged = true;
  } else {
    auto& reply = std::get<LinkPage>(outcome).reply;
    if (reply.cut) return std::unexpected(CoreError::unreadable(std::string(kPageTooLarge)));
    page_url = reply.final_url.empty() ? url : reply.final_url;
    if (is_plain_text_type(reply.content_type)) {
      html = "<html><body><pre>" + html::escape_text(decode_html_bytes(reply.body, reply.content_type)) +
             "</pre></body></html>";
    } else if (!is_html_type(reply.content_type)) {
      return std::unexpected(CoreError::unreadable(fmt::format(
          "This link leads to a file of type {}, not a web page or a PDF that Quilo can read.",
          text::collapse_white_space(reply.content_type->substr(0, reply.content_type->find(';'))))));
    } else if (is_bot_challenge(reply.body)) {
      challenged = true;
    } else {
      html = decode_html_bytes(reply.body, reply.content_type);
    }
  }
  if (challenged) {
    if (!deps_.web_view) return std::unexpected(CoreError::unreadable(std::string(kBotCheck)));
    if (stop_()) return {};
    auto viewed = deps_.web_view->fetch_page(url, stop_);
    if (!viewed || is_bot_challenge(viewed->html))
      return std::unexpected(CoreError::unreadable(std::string(kBotCheck)));
    html = std::move(viewed->html);
    if (!viewed->final_url.empty()) page_url = viewed->final_url;
  }
  if (stop_()) return {};
  if (want_pdf) {
    // The link was taken for a PDF: its page may announce where the PDF is.
    if (auto pdf = pdf_from_page(*html, page_url)) return store_pdf(pdf->file_name, std::move(pdf->bytes));
    return std::unexpected(CoreError::unreadable(std::string(kNotAPdf)));
  }
  return save_page(std::move(*html), page_url);
}

Result<void> Run::save_page(std::string html_text, const std::string& page_url) {
  auto article = extract_article(html_text, page_url);
  ctx_.report(0.5);
  if (!article) {
    if (looks_like_login(html_text)) return std::unexpected(CoreError::unreadable(std::string(kLoginWall)));
    return std::unexpected(CoreError::unreadable(std::string(kEmptyPage)));
  }
  auto segments = article_segments(*article);
  if (looks_like_login(html_text) && letter_count(segments_text(segments)) < 600)
    return std::unexpected(CoreError::unreadable(std::string(kLoginWall)));
  auto assets = fetch_article_assets(*article, *deps_.page_fetcher, deps_.assets, stop_);
  if (stop_()) return {};
  ctx_.report(0.8);
  SavedPage saved;
  saved.html = article_document(*article);
  saved.title = article->meta.title;
  saved.site_name = article->meta.site_name;
  saved.byline = article->meta.byline;
  saved.published = article->meta.published;
  saved.url = page_url;
  const std::filesystem::path folder = ctx_.db.dir() / "sources" / source_.id;
  QUILO_TRY_VOID(write_saved_page(folder, saved, assets));

  core::SourceFieldUpdate update;
  update.file_path = "sources/" + source_.id + "/page.html";
  update.text_status = "ok";
  update.fetched_at = base::now_rfc3339();
  update.site_name = article->meta.site_name;
  bool by_hand = QUILO_TRY(detail::details_set_by_hand(ctx_.db, source_.id));
  if (!by_hand) {
    if (article->meta.title) update.title = article->meta.title;
    if (article->meta.byline) {
      auto authors = byline_authors(*article->meta.byline);
      if (!authors.empty()) update.authors_json = core::authors_to_json(authors);
    }
    update.year = year_of(article->meta.published);
  }
  QUILO_TRY_VOID(detail::save_extraction(ctx_.db, source_.id, segments, update));
  const log::Fields fields = {
      {"source_id", source_.id}, {"segments", segments.size()}, {"assets", assets.size()}};
  QLOG_INFO_F(fields, "saved a web page");
  ctx_.report(1.0);
  return {};
}

}  // namespace

core::Result<void> FetchStep::run(const StepContext& ctx) const {
  if (!deps_.page_fetcher) return std::unexpected(CoreError::invalid("the page fetcher is missing"));
  Run run(deps_, ctx);
  return run.go();
}

}  // namespace quilo::ingest::web
