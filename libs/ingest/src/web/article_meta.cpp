// A page's metadata: title, site, author line and date from its meta tags (Open Graph,
// Twitter, citation, Dublin Core), its schema.org JSON-LD and its title element.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "article_internal.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"

namespace quilo::ingest::web::detail {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

[[nodiscard]] std::optional<std::string> clean(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  std::string out = text::collapse_white_space(text::to_valid_utf8(*v));
  if (out.empty()) return std::nullopt;
  if (out.size() > 1000) out = std::string(text::first_code_points(out, 1000));
  return out;
}

// JSON-LD objects that describe the page's work, in document order.
struct LdWork {
  std::optional<std::string> headline, site, author, published;
};

const JsonValue* member(const JsonValue& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

[[nodiscard]] std::optional<std::string> string_of(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return clean(v->get_ref<const std::string&>());
  if (v->is_object()) return string_of(member(*v, "name"));
  if (v->is_array() && !v->empty()) return string_of(&(*v)[0]);
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> names_of(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_array()) {
    std::vector<std::string> names;
    for (const auto& item : *v) {
      if (names.size() >= 50) break;
      if (auto n = string_of(&item)) names.push_back(*n);
    }
    if (names.empty()) return std::nullopt;
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  }
  return string_of(v);
}

bool is_work_type(const JsonValue* type) {
  static constexpr std::string_view kTypes[] = {
      "Article", "NewsArticle", "BlogPosting",        "ScholarlyArticle",    "TechArticle",         "Report",
      "WebPage", "Blog",        "SocialMediaPosting", "AnalysisNewsArticle", "ReportageNewsArticle"};
  auto is_one = [](const std::string& t) {
    return std::find(std::begin(kTypes), std::end(kTypes), std::string_view(t)) != std::end(kTypes);
  };
  if (type == nullptr) return false;
  if (type->is_string()) return is_one(type->get_ref<const std::string&>());
  if (type->is_array())
    for (const auto& t : *type)
      if (t.is_string() && is_one(t.get_ref<const std::string&>())) return true;
  return false;
}

void collect_works(const JsonValue& v, int depth, std::vector<LdWork>& out) {
  if (depth > 6 || out.size() > 20) return;
  if (v.is_array()) {
    for (const auto& item : v) collect_works(item, depth + 1, out);
    return;
  }
  if (!v.is_object()) return;
  if (const JsonValue* graph = member(v, "@graph")) collect_works(*graph, depth + 1, out);
  if (!is_work_type(member(v, "@type"))) return;
  LdWork w;
  w.headline = string_of(member(v, "headline"));
  if (!w.headline) w.headline = string_of(member(v, "name"));
  w.site = string_of(member(v, "publisher"));
  if (!w.site) {
    if (const JsonValue* part = member(v, "isPartOf")) w.site = string_of(member(*part, "name"));
  }
  w.author = names_of(member(v, "author"));
  if (!w.author) w.author = names_of(member(v, "creator"));
  w.published = string_of(member(v, "datePublished"));
  if (!w.published) w.published = string_of(member(v, "dateCreated"));
  out.push_back(std::move(w));
}

std::vector<LdWork> json_ld_works(const html::Document& doc) {
  std::vector<LdWork> works;
  std::size_t budget = 2 * 1024 * 1024;
  for (std::int32_t id : doc.find_all("script")) {
    auto type = doc[id].attr("type");
    if (!type || lower_ascii(text::trim_white_space(*type)) != "application/ld+json") continue;
    std::string body = doc.text_of(id);
    if (body.size() > budget) break;
    budget -= body.size();
    // The reader builds no deeper than this; deeper documents are dropped whole.
    int deepest = 0;
    JsonValue value = JsonValue::parse(
        body,
        [&](int depth, JsonValue::parse_event_t, JsonValue&) {
          deepest = std::max(deepest, depth);
          return depth <= 32;
        },
        false);
    if (value.is_discarded() || deepest > 32) continue;
    collect_works(value, 0, works);
  }
  return works;
}

bool looks_like_url(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// Cuts a " | Site" or " - Site" end off a title element's text.
std::string tidy_title(std::string title, const std::optional<std::string>& site, const html::Document& doc) {
  static constexpr std::string_view kSeparators[] = {" | ",  " - ",        " \xE2\x80\x93 ", " \xE2\x80\x94 ",
                                                     " :: ", " \xC2\xBB ", " \xC2\xAB ",     " / "};
  for (std::string_view sep : kSeparators) {
    auto at = title.rfind(sep);
    if (at == std::string::npos) continue;
    std::string head = title.substr(0, at), tail = title.substr(at + sep.size());
    if (site && (text::fold_case(tail) == text::fold_case(*site))) return head;
    if (site && (text::fold_case(head) == text::fold_case(*site))) return tail;
    // A part that a heading of the page repeats is the title.
    for (const char* h : {"h1", "h2"}) {
      for (std::int32_t hid : doc.find_all(h)) {
        std::string ht = text::collapse_white_space(doc.text_of(hid));
        if (ht == head) return head;
        if (ht == tail) return tail;
      }
    }
    if (text::split_white_space(head).size() >= 3) return head;
  }
  return title;
}

}  // namespace

PageMeta read_page_meta(const html::Document& doc, std::string_view page_url) {
  // Meta tags by their name or property, first value kept.
  std::vector<std::pair<std::string, std::string>> metas;
  std::vector<std::string> citation_authors;
  for (std::int32_t id : doc.find_all("meta")) {
    const html::Node& n = doc[id];
    auto key = n.attr("property");
    if (!key) key = n.attr("name");
    if (!key) key = n.attr("itemprop");
    auto content = n.attr("content");
    if (!key || !content) continue;
    std::string k = lower_ascii(text::trim_white_space(*key));
    if (k == "citation_author" && citation_authors.size() < 100) {
      if (auto a = clean(*content)) citation_authors.push_back(*a);
    }
    metas.emplace_back(std::move(k), std::string(*content));
  }
  auto meta = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (std::string_view k : keys)
      for (const auto& [mk, mv] : metas)
        if (mk == k)
          if (auto v = clean(mv)) return v;
    return std::nullopt;
  };
  auto works = json_ld_works(doc);
  auto from_ld = [&](auto field) -> std::optional<std::string> {
    for (const auto& w : works)
      if (w.*field) return w.*field;
    return std::nullopt;
  };

  PageMeta out;
  out.site_name = meta({"og:site_name"});
  if (!out.site_name) out.site_name = from_ld(&LdWork::site);
  if (!out.site_name) out.site_name = meta({"application-name", "twitter:site"});
  if (out.site_name && out.site_name->starts_with("@")) out.site_name.reset();
  if (!out.site_name) {
    if (auto url = base::parse_url(page_url); url && url->has_host()) {
      std::string host = url->hostname();
      if (host.starts_with("www.")) host.erase(0, 4);
      if (!host.empty()) out.site_name = host;
    }
  }

  out.title = meta({"og:title", "twitter:title", "citation_title", "dc.title", "dcterms.title"});
  if (!out.title) out.title = from_ld(&LdWork::headline);
  if (!out.title) {
    std::int32_t t = doc.find_first("title");
    if (t >= 0) {
      if (auto v = clean(doc.text_of(t))) out.title = tidy_title(*v, out.site_name, doc);
    }
  }
  if (!out.title) {
    std::int32_t h1 = doc.find_first("h1");
    if (h1 >= 0) out.title = clean(doc.text_of(h1));
  }

  if (!citation_authors.empty()) {
    std::string joined;
    for (const auto& a : citation_authors) joined += (joined.empty() ? "" : ", ") + a;
    out.byline = joined;
  }
  if (!out.byline) {
    auto author = meta(
        {"author", "article:author", "parsely-author", "dc.creator", "dcterms.creator", "sailthru.author"});
    if (author && !looks_like_url(*author)) out.byline = author;
  }
  if (!out.byline) out.byline = from_ld(&LdWork::author);

  out.published = meta({"article:published_time", "citation_publication_date", "citation_date",
                        "citation_online_date", "dc.date", "dcterms.created", "dcterms.date", "date",
                        "pubdate", "publishdate", "og:published_time", "datepublished"});
  if (!out.published) out.published = from_ld(&LdWork::published);
  if (!out.published) {
    for (std::int32_t t : doc.find_all("time")) {
      if (auto dt = doc[t].attr("datetime")) {
        if (auto v = clean(*dt)) {
          out.published = v;
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace quilo::ingest::web::detail
