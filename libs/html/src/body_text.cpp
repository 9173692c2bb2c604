#include "quilo/html/body_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace quilo::html {

namespace {

// Elements left out with everything inside them.
constexpr std::array<std::string_view, 22> kSkipped = {
    "head",   "form",     "math",     "script",   "iframe", "object", "button", "select",
    "option", "canvas",   "dialog",   "title",    "style",  "embed",  "input",  "video",
    "audio",  "noscript", "template", "textarea", "svg",    "map"};

// Elements that end the block before and after their content.
constexpr std::array<std::string_view, 38> kBlocks = {
    "address", "article",    "aside",  "blockquote", "br",  "caption", "dd", "details", "div",     "dl",
    "dt",      "figcaption", "figure", "footer",     "h1",  "h2",      "h3", "h4",      "h5",      "h6",
    "header",  "hr",         "li",     "main",       "nav", "ol",      "p",  "pre",     "section", "summary",
    "table",   "tbody",      "td",     "tfoot",      "th",  "thead",   "tr", "ul"};

}  // namespace

void body_text(const Document& doc, TextSink& sink) {
  std::int32_t body = doc.find_first("body");
  if (body < 0) return;
  struct Step {
    std::int32_t id;
    bool closing;  // the end of a block element, after its last descendant
  };
  std::vector<Step> stack;
  auto push_children = [&](std::int32_t parent) {
    const auto& children = doc[parent].children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
  };
  push_children(body);
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    if (step.closing) {
      sink.block_edge();
      continue;
    }
    const Node& node = doc[step.id];
    if (node.removed) continue;
    if (node.type == Node::Type::Text) {
      sink.text(node.text);
      continue;
    }
    if (node.type != Node::Type::Element) continue;
    if (std::find(kSkipped.begin(), kSkipped.end(), node.tag) != kSkipped.end()) continue;
    if (std::find(kBlocks.begin(), kBlocks.end(), node.tag) != kBlocks.end()) {
      sink.block_edge();
      stack.push_back({step.id, true});
    }
    push_children(step.id);
  }
}

}  // namespace quilo::html
