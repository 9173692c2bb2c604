// The cleaned article as text segments: one section segment per heading, with the heading's
// text and id; paragraphs apart by a blank line, list items as "- " or "1. " lines, quotes
// behind "> ", preformatted text fenced and kept as it is, table rows with their cells
// between " | ".

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/text.hpp"
#include "quilo/ingest/web/article.hpp"

namespace quilo::ingest::web {

namespace {

using Id = std::int32_t;

bool is_heading(std::string_view tag) {
  return tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6';
}

bool is_block_tag(std::string_view tag) {
  static constexpr std::string_view kBlocks[] = {
      "p",  "div",     "section", "article", "blockquote", "pre",   "ul",     "ol",
      "li", "dl",      "dt",      "dd",      "table",      "tr",    "figure", "figcaption",
      "hr", "details", "summary", "caption", "thead",      "tbody", "tfoot"};
  for (auto b : kBlocks)
    if (b == tag) return true;
  return is_heading(tag);
}

class TextBuilder {
 public:
  explicit TextBuilder(const html::Document& doc) : doc_(doc) {}

  std::vector<core::Segment> build(Id root) {
    walk(root);
    flush_line();
    flush_segment();
    return std::move(segments_);
  }

 private:
  // What an element's end asks for, once its children are written.
  enum class After : std::uint8_t { Inline, Block, List, Item, Quote };

  // Depth first with a stack of its own: the tree's depth never reaches the call stack.
  void walk(Id root) {
    struct Step {
      Id id;
      bool leaving;
      After after;
    };
    std::vector<Step> stack{{root, false, After::Inline}};
    while (!stack.empty()) {
      Step step = stack.back();
      stack.pop_back();
      if (step.leaving) {
        leave(step.after);
        continue;
      }
      std::optional<After> after = enter(step.id);
      if (!after) continue;
      if (*after != After::Inline) stack.push_back({step.id, true, *after});
      const auto& kids = doc_[step.id].children;
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, false, After::Inline});
    }
  }

  // Writes what comes before a node's children; none when the node is done with them.
  [[nodiscard]] std::optional<After> enter(Id id) {
    const html::Node& n = doc_[id];
    if (n.type == html::Node::Type::Text) {
      add_inline(n.text);
      return std::nullopt;
    }
    if (n.type != html::Node::Type::Element) return std::nullopt;
    const std::string& tag = n.tag;
    if (is_heading(tag)) {
      flush_line();
      flush_segment();
      heading_ = text::collapse_white_space(doc_.text_of(id));
      anchor_ = n.attr("id") ? std::optional<std::string>(std::string(*n.attr("id"))) : std::nullopt;
      if (heading_->empty()) heading_.reset();
      return std::nullopt;
    }
    if (tag == "br") {
      bool had_line = !text::is_blank(line_);
      flush_line();
      if (had_line) gap_ = 1;
      return std::nullopt;
    }
    if (tag == "img") return std::nullopt;
    if (tag == "pre") {
      flush_line();
      std::string raw = doc_.text_of(id);
      while (!raw.empty() && (raw.back() == '\n' || raw.back() == ' ')) raw.pop_back();
      while (!raw.empty() && raw.front() == '\n') raw.erase(0, 1);
      if (!text::is_blank(raw)) {
        std::string block = "```\n" + raw + "\n```";
        emit(block);
      }
      gap_ = 2;
      return std::nullopt;
    }
    if (tag == "tr") {
      flush_line();
      std::string row;
      for (Id cell : n.children) {
        const html::Node& c = doc_[cell];
        if (!c.is("td") && !c.is("th")) continue;
        std::string t = text::collapse_white_space(doc_.text_of(cell));
        row += (row.empty() ? "" : " | ") + t;
      }
      if (!text::is_blank(row)) {
        gap_ = in_table_row_run_ ? 1 : gap_;
        emit(row);
        in_table_row_run_ = true;
      }
      return std::nullopt;
    }
    bool block = is_block_tag(tag);
    if (block) {
      flush_line();
      gap_ = 2;
      if (tag != "tr" && tag != "thead" && tag != "tbody" && tag != "tfoot") in_table_row_run_ = false;
    }
    if (tag == "ul" || tag == "ol") {
      lists_.push_back({tag == "ol", n.attr("start") ? std::atoi(std::string(*n.attr("start")).c_str()) : 1});
      return After::List;
    }
    if (tag == "li") {
      std::string marker;
      if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(lists_.back().next++) + ". ";
      else marker = "- ";
      gap_ = 1;
      marker_ = std::string(2 * (lists_.empty() ? 0 : lists_.size() - 1), ' ') + marker;
      indent_ = std::string(marker_.size(), ' ');
      return After::Item;
    }
    if (tag == "blockquote") {
      quote_depth_++;
      return After::Quote;
    }
    return block ? After::Block : After::Inline;
  }

  // Writes what comes after an element's children.
  void leave(After after) {
    switch (after) {
      case After::Inline: break;
      case After::Block:
        flush_line();
        gap_ = std::max(gap_, 2);
        break;
      case After::List:
        flush_line();
        lists_.pop_back();
        gap_ = 2;
        break;
      case After::Item:
        flush_line();
        marker_.clear();
        indent_ = lists_.size() > 1 ? std::string(2 * (lists_.size() - 1), ' ') : std::string();
        gap_ = 1;
        break;
      case After::Quote:
        flush_line();
        quote_depth_--;
        gap_ = 2;
        break;
    }
  }

  void add_inline(std::string_view raw) {
    // White space collapses as browsers show it.
    for (char32_t c : text::code_points(raw)) {
      if (text::is_white_space(c) && c != 0xA0) {
        pending_space_ = !line_.empty();
        continue;
      }
      if (pending_space_) line_.push_back(' ');
      pending_space_ = false;
      text::append_utf8(line_, c == 0xA0 ? U' ' : c);
    }
  }

  void flush_line() {
    pending_space_ = false;
    if (text::is_blank(line_)) {
      line_.clear();
      return;
    }
    std::string prefix = marker_.empty() ? indent_ : marker_;
    marker_.clear();
    emit(prefix + std::string(text::trim_white_space(line_)));
    line_.clear();
  }

  void emit(const std::string& block) {
    std::string quoted;
    if (quote_depth_ > 0) {
      std::string q(static_cast<std::size_t>(quote_depth_), '>');
      q += ' ';
      std::size_t at = 0;
      while (at <= block.size()) {
        auto nl = block.find('\n', at);
        std::string_view line =
            std::string_view(block).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        quoted += q;
        quoted += line;
        if (nl == std::string::npos) break;
        quoted += '\n';
        at = nl + 1;
      }
    }
    const std::string& piece = quote_depth_ > 0 ? quoted : block;
    if (!text_.empty()) text_ += gap_ >= 2 ? "\n\n" : "\n";
    text_ += piece;
    gap_ = 2;
  }

  void flush_segment() {
    std::string t(text::trim_white_space(text_));
    text_.clear();
    if (t.empty()) return;
    core::Segment s;
    s.kind = core::SegmentKind::Section;
    s.heading = heading_;
    s.anchor = heading_ ? anchor_ : std::nullopt;
    s.text = std::move(t);
    segments_.push_back(std::move(s));
  }

  struct List {
    bool ordered = false;
    int next = 1;
  };

  const html::Document& doc_;
  std::vector<core::Segment> segments_;
  std::optional<std::string> heading_, anchor_;
  std::string text_, line_, marker_, indent_;
  std::vector<List> lists_;
  int gap_ = 2;
  int quote_depth_ = 0;
  bool pending_space_ = false;
  bool in_table_row_run_ = false;
};

}  // namespace

std::vector<core::Segment> article_segments(const Article& article) {
  if (article.root < 0) return {};
  return TextBuilder(article.doc).build(article.root);
}

std::string segments_text(const std::vector<core::Segment>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (s.heading) out += *s.heading + "\n\n";
    out += s.text + "\n\n";
  }
  return out;
}

}  // namespace quilo::ingest::web
