// The article of a page. The work runs on a copy of the parsed page, in passes:
//   1. drop what is never content (scripts, forms, hidden and navigation elements) and take
//      the author line out of the text;
//   2. drop the blocks whose class or id says they are furniture (menus, comments, related
//      links, cookie banners...), unless they hold the page's own article mark;
//   3. score the paragraphs and give their score to their ancestors, weighted by tag, by
//      class and id hints and by the page's article and main marks; the best ancestor,
//      discounted by its link density, with the siblings that score near it, is the article;
//   4. clean the article: blocks that look like lists of links, forms or image strips go;
//   5. keep only a small set of tags and attributes, with links resolved.
// When the result is short, the passes run again with the class hints and the cleaning
// turned off, and the longest result wins.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "article_internal.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"

namespace quilo::ingest::web {

namespace {

using Id = std::int32_t;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}

bool in_list(std::string_view tag, std::initializer_list<std::string_view> tags) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool is_heading(std::string_view tag) {
  return tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6';
}

// Block-level elements: a div holding none of these reads as a paragraph.
bool is_block(std::string_view tag) {
  return in_list(tag, {"address", "article", "aside",    "blockquote", "dd",     "details", "dialog", "div",
                       "dl",      "dt",      "fieldset", "figcaption", "figure", "footer",  "form",   "h1",
                       "h2",      "h3",      "h4",       "h5",         "h6",     "header",  "hr",     "li",
                       "main",    "nav",     "ol",       "p",          "pre",    "section", "table",  "ul",
                       "select",  "img",     "picture",  "video",      "iframe"});
}

std::string class_and_id(const html::Node& n) {
  std::string s;
  if (auto c = n.attr("class")) s += *c;
  s += ' ';
  if (auto i = n.attr("id")) s += *i;
  return lower_ascii(s);
}

// ---- hints ----

bool unlikely_candidate(std::string_view hints) {
  return contains_any(hints, {"-ad-",         "ai2html",    "banner",  "breadcrumb", "combx",     "comment",
                              "community",    "cover-wrap", "disqus",  "extra",      "footer",    "gdpr",
                              "header",       "legends",    "menu",    "related",    "remark",    "replies",
                              "rss",          "shoutbox",   "sidebar", "skyscraper", "social",    "sponsor",
                              "supplemental", "ad-break",   "agegate", "pagination", "pager",     "popup",
                              "yom-remote",   "cookie",     "consent", "newsletter", "subscribe", "navbar",
                              "navigation",   "masthead",   "share",   "promo",      "signup",    "toolbar",
                              "widget"});
}

bool maybe_candidate(std::string_view hints) {
  return contains_any(hints, {"article", "body", "column", "content", "main", "mathjax", "shadow", "story",
                              "post-text", "entry"});
}

int hint_weight(std::string_view hint) {
  if (hint.empty()) return 0;
  int w = 0;
  if (contains_any(hint, {"-ad-",       "hidden",     "banner",  "combx",      "comment", "com-",
                          "contact",    "footer",     "gdpr",    "masthead",   "media",   "meta",
                          "outbrain",   "promo",      "related", "scroll",     "share",   "shoutbox",
                          "sidebar",    "skyscraper", "sponsor", "shopping",   "tags",    "tool",
                          "widget",     "cookie",     "consent", "newsletter", "nav",     "menu",
                          "breadcrumb", "social",     "teaser",  "subscribe",  "login",   "signup"}))
    w -= 25;
  if (contains_any(hint, {"article", "body", "content", "entry", "hentry", "h-entry", "main", "page", "post",
                          "text", "blog", "story", "prose"}))
    w += 25;
  return w;
}

int class_weight(const html::Node& n, bool count_id = true) {
  int w = 0;
  if (auto c = n.attr("class")) w += hint_weight(lower_ascii(*c));
  if (auto i = n.attr("id"); i && count_id) w += hint_weight(lower_ascii(*i));
  return w;
}

// The page's own word that an element is its article.
int own_mark_bonus(const html::Node& n) {
  int bonus = 0;
  if (n.tag == "article") bonus += 20;
  if (n.tag == "main") bonus += 15;
  if (auto role = n.attr("role"); role && lower_ascii(*role) == "main") bonus += 15;
  if (auto prop = n.attr("itemprop"); prop && lower_ascii(*prop).find("articlebody") != std::string::npos)
    bonus += 30;
  return bonus;
}

bool is_own_mark(const html::Node& n) { return own_mark_bonus(n) > 0; }

// Marks a paragraph that was a div; the sanitising pass drops the mark with other attributes.
constexpr std::string_view kFromDiv = "data-quilo-div";

// Fewer letters than this is an empty page.
constexpr std::size_t kMinArticleLetters = 20;

struct Flags {
  bool strip_unlikely = true;
  bool weight_classes = true;
  bool clean_conditionally = true;
};

class Extractor {
 public:
  Extractor(html::Document doc, std::string_view page_url, Flags flags)
      : doc_(std::move(doc)), flags_(flags), base_(base::parse_url(page_url)) {}

  // Runs the passes; the article container, or -1.
  Id run();
  html::Document& doc() { return doc_; }
  std::vector<ArticleImage> take_images() { return std::move(images_); }
  const std::optional<std::string>& byline() const { return byline_; }

 private:
  std::size_t text_length(Id id) const { return text::collapse_white_space(doc_.text_of(id)).size(); }
  double link_density(Id id) const;
  void strip_unlikely();
  bool id_names_own_heading(Id id) const;
  void paragraphs_from_divs();
  std::vector<Id> score();
  double& score_of(Id id);
  void init_score(Id id);
  Id pick_top(const std::vector<Id>& candidates);
  Id gather(Id top);
  void clean_conditionally(Id root);
  bool is_data_table(Id id) const;
  void sanitize(Id root);
  [[nodiscard]] std::optional<std::string> resolve(std::string_view href) const;
  [[nodiscard]] std::optional<std::string> image_source(const html::Node& img) const;

  html::Document doc_;
  Flags flags_;
  std::expected<base::Url, base::UrlError> base_;
  std::map<Id, double> scores_;
  std::vector<ArticleImage> images_;
  std::optional<std::string> byline_;
};

double Extractor::link_density(Id id) const {
  std::size_t total = text_length(id);
  if (total == 0) return 0;
  double links = 0;
  for (Id a : doc_.find_all("a", id)) {
    auto href = doc_[a].attr("href");
    double factor = (href && href->starts_with("#")) ? 0.3 : 1.0;
    links += factor * static_cast<double>(text_length(a));
  }
  return links / static_cast<double>(total);
}

double& Extractor::score_of(Id id) { return scores_[id]; }

void Extractor::init_score(Id id) {
  if (scores_.count(id) != 0) return;
  const html::Node& n = doc_[id];
  double s = 0;
  if (n.tag == "div") s += 5;
  else if (in_list(n.tag, {"pre", "td", "blockquote"})) s += 3;
  else if (in_list(n.tag, {"address", "ol", "ul", "dl", "dd", "dt", "li", "form"})) s -= 3;
  else if (is_heading(n.tag) || n.tag == "th") s -= 5;
  if (flags_.weight_classes) s += class_weight(n, !id_names_own_heading(id));
  s += own_mark_bonus(n);
  scores_[id] = s;
}

// Documentation generators name a section after its heading ("related-documents"): such an
// id says nothing about furniture when the class does not either.
bool Extractor::id_names_own_heading(Id id) const {
  const html::Node& n = doc_[id];
  auto element_id = n.attr("id");
  if (!element_id) return false;
  if (auto cls = n.attr("class"); cls && unlikely_candidate(lower_ascii(*cls))) return false;
  for (Id k : n.children) {
    const html::Node& kn = doc_[k];
    if (kn.removed || (kn.type == html::Node::Type::Text && text::is_blank(kn.text))) continue;
    if (kn.type == html::Node::Type::Element && !is_heading(kn.tag) && text::is_blank(doc_.text_of(k)))
      continue;
    if (kn.type != html::Node::Type::Element || !is_heading(kn.tag)) return false;
    std::string slug;
    for (char c : lower_ascii(text::collapse_white_space(doc_.text_of(k)))) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (alnum) slug.push_back(c);
      else if (!slug.empty() && slug.back() != '-') slug.push_back('-');
    }
    std::string want = lower_ascii(*element_id);
    std::erase(slug, '-');
    std::erase(want, '-');
    return !want.empty() && slug.find(want) != std::string::npos;
  }
  return false;
}

void Extractor::strip_unlikely() {
  // Elements that hold the page's own article mark are never dropped as furniture.
  std::set<Id> protected_ids;
  for (Id id : doc_.elements())
    if (is_own_mark(doc_[id]))
      for (Id at = id; at >= 0; at = doc_[at].parent) protected_ids.insert(at);
  for (Id id : doc_.elements()) {
    if (!doc_.is_inside(id, html::Document::kRoot)) continue;  // already dropped with an ancestor
    const html::Node& n = doc_[id];
    if (in_list(n.tag, {"html", "body", "a", "table", "tbody", "tr", "td", "th", "article", "main"}))
      continue;
    if (protected_ids.count(id) != 0) continue;
    std::string hints = class_and_id(n);
    if (unlikely_candidate(hints) && !maybe_candidate(hints) && !id_names_own_heading(id)) {
      // Not inside a table cell, where the class names of layouts mislead.
      bool in_table = false;
      for (Id at = n.parent; at >= 0 && !in_table; at = doc_[at].parent) in_table = doc_[at].tag == "table";
      if (!in_table) doc_.detach(id);
    }
  }
}

void Extractor::paragraphs_from_divs() {
  for (Id id : doc_.elements()) {
    html::Node& n = doc_[id];
    if (n.tag != "div" && n.tag != "section") continue;
    bool has_block = false;
    for (Id k : n.children)
      if (doc_[k].type == html::Node::Type::Element && is_block(doc_[k].tag)) has_block = true;
    if (!has_block) {
      if (n.tag == "div") {
        n.tag = "p";
        n.set_attr(kFromDiv, "");  // still cleaned as the div it was
      }
      continue;
    }
    // Runs of inline content between blocks become paragraphs of their own.
    std::vector<Id> kids = n.children;
    std::vector<Id> rebuilt, run;
    auto close_run = [&] {
      bool blank = true;
      for (Id k : run)
        if (!text::is_blank(doc_.text_of(k)) || doc_[k].is("img")) blank = false;
      if (!blank) {
        html::Node p;
        p.tag = "p";
        Id pid = doc_.add_node(std::move(p));
        for (Id k : run) {
          doc_[k].parent = pid;
          doc_[pid].children.push_back(k);
        }
        doc_[pid].parent = id;
        rebuilt.push_back(pid);
      } else {
        for (Id k : run) {
          doc_[k].parent = id;
          rebuilt.push_back(k);
        }
      }
      run.clear();
    };
    for (Id k : kids) {
      const html::Node& kn = doc_[k];
      bool block = kn.type == html::Node::Type::Element && is_block(kn.tag);
      if (block) {
        close_run();
        rebuilt.push_back(k);
      } else if (kn.is("br") && !run.empty() && doc_[run.back()].is("br")) {
        run.pop_back();  // two line breaks end a paragraph
        close_run();
      } else {
        run.push_back(k);
      }
    }
    close_run();
    doc_[id].children = std::move(rebuilt);
  }
}

std::vector<Id> Extractor::score() {
  std::vector<Id> candidates;
  for (Id id : doc_.elements()) {
    const html::Node& n = doc_[id];
    if (!in_list(n.tag, {"p", "pre", "td"})) continue;
    if (n.parent < 0) continue;
    std::string inner = text::collapse_white_space(doc_.text_of(id));
    if (inner.size() < 25) continue;
    std::vector<Id> ancestors;
    for (Id at = n.parent; at >= 0 && ancestors.size() < 5; at = doc_[at].parent) {
      if (doc_[at].type != html::Node::Type::Element) break;
      ancestors.push_back(at);
    }
    if (ancestors.empty()) continue;
    double s = 1;
    s += static_cast<double>(std::count(inner.begin(), inner.end(), ','));
    s += std::min(std::floor(static_cast<double>(inner.size()) / 100.0), 3.0);
    for (std::size_t level = 0; level < ancestors.size(); ++level) {
      Id a = ancestors[level];
      if (scores_.count(a) == 0) {
        init_score(a);
        candidates.push_back(a);
      }
      double divider = level == 0 ? 1 : level == 1 ? 2 : static_cast<double>(level) * 3;
      score_of(a) += s / divider;
    }
  }
  return candidates;
}

Id Extractor::pick_top(const std::vector<Id>& candidates) {
  Id top = -1;
  double best = 0;
  for (Id c : candidates) {
    double s = score_of(c) * (1 - link_density(c));
    score_of(c) = s;
    if (top < 0 || s > best) {
      top = c;
      best = s;
    }
  }
  Id body = doc_.find_first("body");
  if (top < 0) return body;
  // Several near-best candidates under one ancestor: the article is that ancestor.
  {
    std::vector<std::pair<double, Id>> ranked;
    for (Id c : candidates) ranked.emplace_back(score_of(c), c);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Id> alternatives;
    for (std::size_t i = 0; i < ranked.size() && i < 5; ++i)
      if (ranked[i].second != top && ranked[i].first >= 0.75 * best) alternatives.push_back(ranked[i].second);
    if (alternatives.size() >= 3) {
      for (Id parent = doc_[top].parent; parent >= 0 && parent != body; parent = doc_[parent].parent) {
        std::size_t holding = 0;
        for (Id alt : alternatives) holding += doc_.is_inside(alt, parent) ? 1 : 0;
        if (holding >= 3) {
          top = parent;
          break;
        }
      }
    }
  }
  // A parent that scores as well holds more of the article.
  double last = best;
  for (Id parent = doc_[top].parent;
       parent >= 0 && parent != body && doc_[parent].type == html::Node::Type::Element;
       parent = doc_[parent].parent) {
    auto it = scores_.find(parent);
    if (it == scores_.end()) continue;
    if (it->second < last / 3) break;
    if (it->second > last) {
      top = parent;
      break;
    }
    last = it->second;
  }
  // A lone child says nothing its parent does not.
  while (doc_[top].parent >= 0 && doc_[top].parent != body && doc_[doc_[top].parent].children.size() == 1 &&
         doc_[doc_[top].parent].type == html::Node::Type::Element)
    top = doc_[top].parent;
  // The page's own article mark inside the choice, holding most of its text, is tighter.
  std::size_t top_text = text_length(top);
  for (Id id : doc_.elements(top)) {
    if (id == top || !is_own_mark(doc_[id])) continue;
    if (static_cast<double>(text_length(id)) >= 0.7 * static_cast<double>(top_text)) {
      top = id;
      break;
    }
  }
  return top;
}

Id Extractor::gather(Id top) {
  html::Node container;
  container.tag = "article";
  Id root = doc_.add_node(std::move(container));
  Id parent = doc_[top].parent;
  if (parent < 0 || top == doc_.find_first("body")) {
    if (parent >= 0) std::erase(doc_[parent].children, top);
    doc_.append_child(root, top);
    return root;
  }
  double top_score = scores_.count(top) ? scores_[top] : 0;
  double threshold = std::max(10.0, top_score * 0.2);
  std::string top_class(doc_[top].attr("class").value_or(""));
  std::vector<Id> siblings = doc_[parent].children;
  std::vector<bool> taken(siblings.size(), false);
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    Id s = siblings[i];
    bool take = s == top;
    const html::Node& sn = doc_[s];
    if (!take && sn.type == html::Node::Type::Element) {
      double bonus = (!top_class.empty() && sn.attr("class").value_or("") == top_class) ? top_score * 0.2 : 0;
      auto it = scores_.find(s);
      if (it != scores_.end() && it->second + bonus >= threshold) {
        take = true;
      } else if (sn.tag == "p") {
        std::string t = text::collapse_white_space(doc_.text_of(s));
        double ld = link_density(s);
        if (t.size() > 80 && ld < 0.25) take = true;
        else if (!t.empty() && t.size() <= 80 && ld == 0 && t.back() == '.') take = true;
      }
    }
    taken[i] = take;
  }
  // A heading goes with the block it heads.
  for (std::size_t i = siblings.size(); i-- > 0;) {
    if (taken[i] || doc_[siblings[i]].type != html::Node::Type::Element || !is_heading(doc_[siblings[i]].tag))
      continue;
    for (std::size_t j = i + 1; j < siblings.size(); ++j) {
      const html::Node& next = doc_[siblings[j]];
      if (next.type == html::Node::Type::Text && text::is_blank(next.text)) continue;
      taken[i] = taken[j];
      break;
    }
  }
  std::vector<Id> left;
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (taken[i]) doc_.append_child(root, siblings[i]);
    else left.push_back(siblings[i]);
  }
  doc_[parent].children = std::move(left);
  return root;
}

bool Extractor::is_data_table(Id id) const {
  const html::Node& n = doc_[id];
  if (auto role = n.attr("role"); role && *role == "presentation") return false;
  if (doc_.find_first("caption", id) >= 0 || doc_.find_first("thead", id) >= 0 ||
      doc_.find_first("th", id) >= 0)
    return true;
  std::size_t rows = doc_.find_all("tr", id).size();
  std::size_t cols = 0;
  for (Id tr : doc_.find_all("tr", id)) cols = std::max(cols, doc_.find_all("td", tr).size());
  return rows >= 10 || cols > 4 || rows * cols > 10;
}

namespace {
// What the cleaning asks of a subtree, counted once and kept up to date as nodes go.
struct SubtreeCounts {
  double text = 0;   // characters, white space collapsed within each text node
  double links = 0;  // characters inside links (links to places in the page count 0.3)
  double commas = 0, p = 0, img = 0, li = 0, inputs = 0, embeds = 0, pre = 0;

  void add(const SubtreeCounts& o, double sign) {
    text += sign * o.text;
    links += sign * o.links;
    commas += sign * o.commas;
    p += sign * o.p;
    img += sign * o.img;
    li += sign * o.li;
    inputs += sign * o.inputs;
    embeds += sign * o.embeds;
    pre += sign * o.pre;
  }
};
}  // namespace

void Extractor::clean_conditionally(Id root) {
  auto elements = doc_.elements(root);
  // Counts of every node below the root, children before parents.
  std::vector<SubtreeCounts> counts(doc_.nodes.size());
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    Id id = *it;
    const html::Node& n = doc_[id];
    SubtreeCounts c;
    for (Id k : n.children) {
      const html::Node& kn = doc_[k];
      if (kn.removed) continue;
      if (kn.type == html::Node::Type::Text) {
        std::string t = text::collapse_white_space(kn.text);
        c.text += static_cast<double>(t.size());
        c.commas += static_cast<double>(std::count(t.begin(), t.end(), ','));
      } else if (static_cast<std::size_t>(k) < counts.size()) {
        c.add(counts[static_cast<std::size_t>(k)], 1);
      }
    }
    if (n.tag == "a") {
      auto href = n.attr("href");
      c.links = c.text * ((href && href->starts_with("#")) ? 0.3 : 1.0);
    }
    c.p += n.tag == "p" ? 1 : 0;
    c.img += n.tag == "img" ? 1 : 0;
    c.li += n.tag == "li" ? 1 : 0;
    c.inputs += in_list(n.tag, {"input", "textarea", "select", "button"}) ? 1 : 0;
    c.embeds += in_list(n.tag, {"iframe", "embed", "object", "video"}) ? 1 : 0;
    c.pre += n.tag == "pre" ? 1 : 0;
    counts[static_cast<std::size_t>(id)] = c;
  }
  auto drop = [&](Id id) {
    const SubtreeCounts gone = counts[static_cast<std::size_t>(id)];
    for (Id at = doc_[id].parent; at >= 0; at = doc_[at].parent) {
      counts[static_cast<std::size_t>(at)].add(gone, -1);
      if (at == root) break;
    }
    doc_.detach(id);
  };
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    Id id = *it;
    if (id == root || !doc_.is_inside(id, root)) continue;
    html::Node& n = doc_[id];
    const SubtreeCounts& c = counts[static_cast<std::size_t>(id)];
    if (is_heading(n.tag) && flags_.weight_classes && class_weight(n, false) < 0) {
      drop(id);
      continue;
    }
    if (contains_any(class_and_id(n), {"share", "social", "sharing"}) && c.text < 500) {
      drop(id);
      continue;
    }
    bool was_div = n.attr(kFromDiv).has_value();
    if (!was_div &&
        !in_list(n.tag, {"form", "fieldset", "table", "ul", "ol", "div", "section", "aside", "dl"}))
      continue;
    bool in_pre = false;
    for (Id at = n.parent; at >= 0 && !in_pre; at = doc_[at].parent)
      in_pre = in_list(doc_[at].tag, {"pre", "code"});
    if (in_pre) continue;
    if (n.tag == "table" && is_data_table(id)) continue;
    bool in_data_table = false;
    for (Id at = n.parent; at >= 0 && at != root && !in_data_table; at = doc_[at].parent)
      in_data_table = doc_[at].tag == "table" && is_data_table(at);
    if (in_data_table) continue;
    bool is_list = n.tag == "ul" || n.tag == "ol" || n.tag == "dl";
    int weight = flags_.weight_classes ? class_weight(n, !id_names_own_heading(id)) : 0;
    double content_score = scores_.count(id) ? scores_[id] : 0;
    if (weight < 0 && weight + content_score < 0) {
      drop(id);
      continue;
    }
    if (c.commas >= 10) continue;
    double p = c.p, img = c.img, li = c.li - 100, input = c.inputs, embeds = c.embeds;
    double len = c.text;
    double ld = len > 0 ? c.links / len : 0;
    bool in_figure = false;
    for (Id at = n.parent; at >= 0 && !in_figure; at = doc_[at].parent) in_figure = doc_[at].tag == "figure";
    bool junk = (img > 1 && p / img < 0.5 && !in_figure) || (!is_list && li > p) ||
                (input > std::floor(p / 3)) ||
                (!is_list && len < 25 && (img == 0 || img > 2) && !in_figure && c.pre == 0) ||
                (!is_list && weight < 25 && ld > (p >= 2 ? 0.5 : 0.2)) || (weight >= 25 && ld > 0.5) ||
                ((embeds == 1 && len < 75) || embeds > 1) || (is_list && ld > 0.6 && len < 1000);
    if (junk) drop(id);
  }
  // Paragraphs left empty.
  for (Id id : doc_.find_all("p", root)) {
    const SubtreeCounts& c = counts[static_cast<std::size_t>(id)];
    if (c.text == 0 && c.img == 0 && doc_.is_inside(id, root)) doc_.detach(id);
  }
}

std::optional<std::string> Extractor::resolve(std::string_view href) const {
  std::string_view trimmed = text::trim_white_space(href);
  if (trimmed.empty()) return std::nullopt;
  auto url = base_ ? base::parse_url(trimmed, &*base_) : base::parse_url(trimmed);
  if (!url) return std::nullopt;
  return url->href();
}

std::optional<std::string> Extractor::image_source(const html::Node& img) const {
  // Lazy loaders keep the real address in a data attribute and a placeholder in src.
  auto pick_srcset = [](std::string_view set) -> std::optional<std::string> {
    std::string best;
    double best_w = -1;
    std::size_t at = 0;
    while (at < set.size()) {
      auto comma = set.find(", ", at);
      std::string_view item =
          text::trim_white_space(set.substr(at, comma == std::string_view::npos ? set.npos : comma - at));
      at = comma == std::string_view::npos ? set.size() : comma + 2;
      auto space = item.find(' ');
      std::string_view url = item.substr(0, space);
      double w = 1;
      if (space != std::string_view::npos) {
        std::string d(text::trim_white_space(item.substr(space + 1)));
        if (!d.empty()) w = std::atof(d.c_str());
      }
      if (!url.empty() && w > best_w) {
        best = std::string(url);
        best_w = w;
      }
    }
    if (best.empty()) return std::nullopt;
    return best;
  };
  for (const char* name : {"data-src", "data-original", "data-lazy-src", "data-url"}) {
    if (auto v = img.attr(name); v && !text::is_blank(*v)) return std::string(*v);
  }
  if (auto v = img.attr("data-srcset"))
    if (auto s = pick_srcset(*v)) return s;
  auto src = img.attr("src");
  bool placeholder = !src || text::is_blank(*src) || (src->starts_with("data:") && src->size() < 200) ||
                     contains_any(lower_ascii(*src), {"blank.gif", "spacer.gif", "pixel.gif", "placeholder"});
  if (placeholder) {
    if (auto v = img.attr("srcset"))
      if (auto s = pick_srcset(*v)) return s;
  }
  if (!src || text::is_blank(*src)) return std::nullopt;
  return std::string(*src);
}

void Extractor::sanitize(Id root) {
  static constexpr std::string_view kKeep[] = {
      "p",      "h1",         "h2",    "h3",      "h4",    "h5",      "h6",      "ul",      "ol",
      "li",     "blockquote", "pre",   "code",    "em",    "strong",  "b",       "i",       "u",
      "s",      "sub",        "sup",   "small",   "mark",  "q",       "cite",    "abbr",    "dfn",
      "kbd",    "samp",       "var",   "del",     "ins",   "br",      "hr",      "a",       "img",
      "figure", "figcaption", "table", "caption", "thead", "tbody",   "tfoot",   "tr",      "th",
      "td",     "dl",         "dt",    "dd",      "time",  "details", "summary", "section", "div"};
  static constexpr std::string_view kDrop[] = {
      "script", "style",  "noscript", "template", "iframe", "object", "embed",    "video",
      "audio",  "canvas", "svg",      "form",     "input",  "button", "select",   "textarea",
      "nav",    "aside",  "footer",   "link",     "meta",   "source", "track",    "map",
      "area",   "head",   "title",    "base",     "dialog", "frame",  "frameset", "applet"};
  for (Id id : doc_.elements(root)) {
    if (id == root || !doc_.is_inside(id, root)) continue;
    html::Node& n = doc_[id];
    if (n.tag.starts_with("svg:") ||
        std::find(std::begin(kDrop), std::end(kDrop), n.tag) != std::end(kDrop)) {
      doc_.detach(id);
      continue;
    }
    if (in_list(n.tag, {"article", "main", "header", "center"})) n.tag = "div";
    if (std::find(std::begin(kKeep), std::end(kKeep), n.tag) == std::end(kKeep)) {
      doc_.unwrap(id);
      continue;
    }
    std::vector<std::pair<std::string, std::string>> kept;
    auto keep = [&](std::string_view name) {
      if (auto v = n.attr(name)) kept.emplace_back(std::string(name), std::string(*v));
    };
    if (n.tag == "a" && n.parent >= 0 && is_heading(doc_[n.parent].tag)) {
      // Permalink marks in headings: a lone symbol linking to the heading itself.
      bool letters = false;
      const std::string mark = doc_.text_of(id);
      for (char32_t c : text::code_points(mark))
        letters = letters || text::is_alphabetic(c) || text::is_numeric(c);
      if (!letters) {
        doc_.detach(id);
        continue;
      }
    }
    if (n.tag == "a") {
      auto href = n.attr("href");
      std::optional<std::string> target;
      if (href) {
        std::string_view h = text::trim_white_space(*href);
        if (h.starts_with("#")) target = std::string(h);
        else if (auto r = resolve(h)) {
          auto url = base::parse_url(*r);
          if (url && (url->scheme() == "http" || url->scheme() == "https" || url->scheme() == "mailto"))
            target = r;
        }
      }
      if (!target) {
        doc_.unwrap(id);
        continue;
      }
      kept.emplace_back("href", *target);
    } else if (n.tag == "img") {
      auto src = image_source(n);
      std::optional<std::string> resolved = src ? resolve(*src) : std::nullopt;
      std::optional<base::Url> url;
      if (resolved) {
        if (auto parsed = base::parse_url(*resolved)) url = *parsed;
      }
      if (!url || (url->scheme() != "http" && url->scheme() != "https" && url->scheme() != "data")) {
        doc_.detach(id);
        continue;
      }
      keep("alt");
      keep("title");
      for (const char* dim : {"width", "height"}) {
        if (auto v = n.attr(dim);
            v && !v->empty() && v->size() < 6 &&
            std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; }))
          kept.emplace_back(dim, std::string(*v));
      }
      images_.push_back({id, *resolved});
    } else if (n.tag == "td" || n.tag == "th") {
      keep("colspan");
      keep("rowspan");
    } else if (n.tag == "ol") {
      keep("start");
    } else if (n.tag == "time") {
      keep("datetime");
    } else if (n.tag == "abbr") {
      keep("title");
    } else if (is_heading(n.tag)) {
      keep("id");
    }
    n.attributes = std::move(kept);
  }
  // Images in document order (the walk above may have unwrapped around them).
  std::erase_if(images_, [&](const ArticleImage& im) { return !doc_.is_inside(im.node, root); });
}

Id Extractor::run() {
  // Hidden and never-content elements.
  for (Id id : doc_.elements()) {
    if (!doc_.is_inside(id, html::Document::kRoot)) continue;
    html::Node& n = doc_[id];
    bool drop = in_list(n.tag, {"script", "style",  "noscript", "template", "iframe",   "object", "embed",
                                "form",   "button", "input",    "select",   "textarea", "nav",    "aside",
                                "footer", "dialog", "svg",      "link",     "meta",     "head"});
    if (!drop && n.attr("hidden")) drop = true;
    if (!drop) {
      if (auto aria = n.attr("aria-hidden"); aria && *aria == "true" && !is_own_mark(n)) drop = true;
    }
    if (!drop) {
      if (auto style = n.attr("style")) {
        std::string s = lower_ascii(*style);
        std::erase(s, ' ');
        drop = contains_any(s, {"display:none", "visibility:hidden"});
      }
    }
    if (!drop) {
      if (auto role = n.attr("role")) {
        drop = in_list(lower_ascii(*role), {"navigation", "menu", "menubar", "complementary", "banner",
                                            "contentinfo", "dialog", "alertdialog", "search", "alert"});
      }
    }
    if (drop) doc_.detach(id);
  }
  // The author line and the date line are shown apart from the text.
  for (Id id : doc_.elements()) {
    if (!doc_.is_inside(id, html::Document::kRoot)) continue;  // went with an ancestor
    html::Node& n = doc_[id];
    if (n.tag == "body" || n.tag == "html") continue;
    std::string hints = class_and_id(n);
    bool byline =
        (n.attr("rel") && *n.attr("rel") == "author") ||
        (n.attr("itemprop") && lower_ascii(*n.attr("itemprop")).find("author") != std::string::npos) ||
        contains_any(hints, {"byline", "writtenby", "p-author"});
    bool dateline = contains_any(hints, {"dateline", "entry-meta", "post-meta", "article-meta", "posted-on"});
    if (!byline && !dateline) continue;
    std::size_t length = text_length(id);
    bool holds_paragraph = false;
    for (Id p : doc_.find_all("p", id)) holds_paragraph = holds_paragraph || p != id;
    if (length == 0 || length >= 100 || holds_paragraph) continue;
    if (byline && !byline_) byline_ = text::collapse_white_space(doc_.text_of(id));
    doc_.detach(id);
  }
  // An article's own header: its headings stay, its share buttons, dates and author lines go.
  for (Id id : doc_.find_all("header")) {
    if (!doc_.is_inside(id, html::Document::kRoot)) continue;
    bool in_article = false;
    for (Id at = doc_[id].parent; at >= 0 && !in_article; at = doc_[at].parent)
      in_article = is_own_mark(doc_[at]);
    if (!in_article) continue;
    std::vector<Id> kids = doc_[id].children;
    for (Id k : kids) {
      const html::Node& kn = doc_[k];
      if (kn.type != html::Node::Type::Element || is_heading(kn.tag)) continue;
      if (doc_.find_first("h1", k) >= 0 || doc_.find_first("h2", k) >= 0) continue;
      if (text_length(k) < 200) doc_.detach(k);
    }
  }
  if (flags_.strip_unlikely) strip_unlikely();
  doc_.compact();
  paragraphs_from_divs();
  Id top = pick_top(score());
  if (top < 0) return -1;
  Id root = gather(top);
  if (flags_.clean_conditionally) clean_conditionally(root);
  doc_.compact(root);
  sanitize(root);
  doc_.compact(root);
  return root;
}

}  // namespace

namespace {
std::string heading_slug(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    else if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (!out.empty() && out.back() != '-') out.push_back('-');
    if (out.size() >= 60) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
  });
}
}  // namespace

std::optional<Article> extract_article(std::string_view html, std::string_view page_url,
                                       const html::Limits& limits) {
  html::Document parsed = html::parse(html, limits);
  PageMeta meta = detail::read_page_meta(parsed, page_url);
  const Flags attempts[] = {
      {true, true, true}, {false, true, true}, {false, false, true}, {false, false, false}};
  std::optional<Article> best;
  std::size_t best_length = 0;
  std::optional<std::string> byline;
  for (const Flags& flags : attempts) {
    Extractor ex(parsed, page_url, flags);
    Id root = ex.run();
    if (root < 0) continue;
    std::size_t length = text::collapse_white_space(ex.doc().text_of(root)).size();
    if (!best || length > best_length) {
      best = Article{meta, std::move(ex.doc()), root, ex.take_images()};
      best_length = length;
      if (!byline) byline = ex.byline();
    }
    if (length >= 500) break;
  }
  if (!best) return std::nullopt;
  // A page with hardly a word on it holds no article.
  std::size_t letters = 0;
  const std::string all_text = best->doc.text_of(best->root);
  for (char32_t c : text::code_points(all_text)) letters += text::is_alphabetic(c) ? 1 : 0;
  if (letters < kMinArticleLetters) return std::nullopt;
  if (!best->meta.byline && byline && !byline->empty()) {
    std::string b = *byline;
    for (std::string_view prefix : {"By ", "by ", "BY "})
      if (b.starts_with(prefix)) b.erase(0, prefix.size());
    if (!text::is_blank(b)) best->meta.byline = text::collapse_white_space(b);
  }
  // Every heading gets an id the text segments can point at.
  std::set<std::string> used;
  html::Document& doc = best->doc;
  for (Id id : doc.elements(best->root)) {
    if (auto v = doc[id].attr("id")) used.insert(std::string(*v));
  }
  std::size_t counter = 0;
  for (Id id : doc.elements(best->root)) {
    html::Node& n = doc[id];
    if (!is_heading(n.tag)) continue;
    auto existing = n.attr("id");
    if (existing && valid_id(*existing)) continue;
    std::string slug = heading_slug(text::collapse_white_space(doc.text_of(id)));
    if (slug.empty()) slug = "section";
    std::string candidate = slug;
    while (used.count(candidate) != 0) candidate = slug + "-" + std::to_string(++counter);
    used.insert(candidate);
    doc[id].set_attr("id", candidate);
  }
  return best;
}

std::string article_document(const Article& article) {
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";
  if (article.meta.title) out += "<title>" + html::escape_text(*article.meta.title) + "</title>";
  out += "</head><body>";
  out += html::outer_html(article.doc, article.root);
  out += "</body></html>\n";
  return out;
}

}  // namespace quilo::ingest::web
