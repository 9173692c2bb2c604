// Parsing pages into bounded trees: the tree's shape, each limit, and hostile pages.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quilo/html/html.hpp"

namespace quilo::html {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string body_html(const Document& doc) { return inner_html(doc, doc.find_first("body")); }

std::int32_t deepest(const Document& doc) {
  std::int32_t most = 0;
  for (std::int32_t id : doc.elements()) most = std::max(most, doc.depth(id));
  return most;
}

TEST(HtmlParse, TreeAsBrowsersBuildIt) {
  struct Case {
    std::string html, body;
  };
  const Case cases[] = {
      {"<P CLASS=lead>a &amp; b &lt;c&gt;<!-- note --></p>", R"(<p class="lead">a &amp; b &lt;c&gt;</p>)"},
      {"<p>one<p>two", "<p>one</p><p>two</p>"},
      {"<table><tr><td>c</table>", "<table><tbody><tr><td>c</td></tr></tbody></table>"},
      {"<b>bold<i>both</b>italic</i>", "<b>bold<i>both</i></b><i>italic</i>"},
      {"<My-Widget Data-X='1'>w</my-widget>", R"(<my-widget data-x="1">w</my-widget>)"},
      {"<svg><path d='M0'/><foreignObject><p>in</p></foreignObject></svg><math><mi>x</mi></math>",
       R"(<svg><svg:path d="M0"></svg:path><svg:foreignobject><p>in</p></svg:foreignobject></svg>)"
       "<math><math:mi>x</math:mi></math>"},
      {"<img src=a.png alt='say \"hi\"'><br>", R"(<img src="a.png" alt="say &quot;hi&quot;"><br>)"},
      {"<p>x</p><script>if (a < b && c) {}</script>", "<p>x</p><script>if (a < b && c) {}</script>"},
      {"<p>a\xff"
       "b</p>",
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      {"<!DOCTYPE html><title>T</title>text", "text"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Document doc = parse(c.html);
    EXPECT_EQ(body_html(doc), c.body) << c.html;
    // The document supplies what the text leaves out.
    ASSERT_EQ(doc[Document::kRoot].children.size(), 1u) << c.html;
    EXPECT_TRUE(doc[doc[Document::kRoot].children[0]].is("html")) << c.html;
    EXPECT_GE(doc.find_first("head"), 0) << c.html;
  }
}

TEST(HtmlParse, InputCapCutsTheTextAndKeepsItValid) {
  const std::string page = "<p>abc\u00e9 tail</p>";
  Limits limits;
  limits.max_input = page.find("\u00e9") + 1;  // inside the two bytes of the letter
  Document doc = parse(page, limits);
  EXPECT_EQ(doc.text_of(doc.find_first("p")), "abc\uFFFD");
}

TEST(HtmlParse, NodeCapKeepsTheFirstNodesInOrder) {
  Limits limits;
  limits.max_nodes = 1000;
  std::string many;
  for (int i = 0; i < 50'000; ++i) many += "<p>paragraph number " + std::to_string(i) + ", with text</p>";
  Document doc = parse(many, limits);
  EXPECT_EQ(doc.nodes.size(), 1000u);
  std::vector<std::int32_t> paragraphs = doc.find_all("p");
  ASSERT_GT(paragraphs.size(), 400u);
  for (std::size_t i = 0; i + 1 < paragraphs.size(); ++i)
    EXPECT_EQ(doc.text_of(paragraphs[i]), "paragraph number " + std::to_string(i) + ", with text");
}

TEST(HtmlParse, ElementsPastTheDepthLimitHangOnTheirAncestor) {
  const std::string page = repeat("<div>", 100) + "bottom" + repeat("</div>", 100) + "after";
  Limits limits;
  Document flat = parse(page, limits);
  EXPECT_EQ(flat.find_all("div").size(), 100u);
  EXPECT_EQ(deepest(flat), static_cast<std::int32_t>(limits.max_depth));
  EXPECT_EQ(flat.text_of(flat.find_first("div")), "bottom");
  EXPECT_EQ(flat.text_of(flat.find_first("body")), "bottomafter");

  limits.max_depth = kAnyDepth;
  Document deep = parse(page, limits);
  EXPECT_EQ(deepest(deep), 102);  // html, body and the hundred nested divs
  std::int32_t innermost = deep.find_all("div").back();
  ASSERT_EQ(deep[innermost].children.size(), 1u);
  EXPECT_EQ(deep[deep[innermost].children[0]].text, "bottom");
}

// The nesting guard follows the elements a page leaves open, as the tree builder will.
TEST(HtmlParse, NestingGuardCountsWhatTheTreeBuilderNests) {
  struct Case {
    std::string what, html, tag;
    std::size_t kept;
  };
  const std::string deep_divs = repeat("<div>", 600) + "in" + repeat("</div>", 600);
  const Case cases[] = {
      {"start tags past the limit go", deep_divs, "div", 512},
      {"unclosed paragraphs, items and cells do not nest",
       "<table>" + repeat("<tr><td>c<td>d", 700) + "</table><ul>" + repeat("<li>i<p>p", 700) + "</ul>", "td",
       1400},
      {"tags in scripts and comments are text",
       "<script>" + repeat("<div>", 600) + "</script><!--" + repeat("<div>", 600) + "-->" +
           repeat("<div>", 10),
       "div", 10},
      {"a quoted > does not end a tag", repeat("<div title='a > b' data-x=\"</div>\">", 600), "div", 512},
      {"self-closing tags open nothing inside SVG", "<svg>" + repeat("<path d='M0'/>", 700) + "</svg>",
       "svg:path", 700},
      {"but they do in HTML", repeat("<div/>", 600), "div", 512},
      {"and an HTML tag inside SVG leaves it", "<svg>" + repeat("<div/>", 600), "div", 512},
      {"HTML inside foreignObject nests", "<svg><foreignObject>" + repeat("<span/>", 600), "span", 510},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.html).find_all(c.tag).size(), c.kept) << c.what;

  // The end tags of the start tags left out go too: what follows is outside every div.
  Document doc = parse(deep_divs + "after");
  std::int32_t body = doc.find_first("body");
  ASSERT_FALSE(doc[body].children.empty());
  EXPECT_EQ(doc[doc[body].children.back()].text, "after");
  EXPECT_EQ(doc.text_of(body), "inafter");
}

TEST(HtmlParse, HostilePagesStayBounded) {
  auto start = std::chrono::steady_clock::now();
  struct Case {
    std::string what, html, text;
  };
  const Case cases[] = {
      {"nested elements", repeat("<div>", 200'000) + "bottom", "bottom"},
      {"self-closed elements", repeat("<div/>", 200'000) + "bottom", "bottom"},
      {"self-closed elements after SVG", "<svg>" + repeat("<div/>", 200'000) + "bottom", "bottom"},
      {"formatting elements", repeat("<b><i>", 100'000) + "x", "x"},
      {"nested tables", repeat("<table><tr><td>", 20'000) + "cell", "cell"},
  };
  for (const auto& c : cases) {
    Limits limits;
    limits.max_depth = kAnyDepth;
    Document doc = parse(c.html, limits);
    EXPECT_EQ(doc.text_of(Document::kRoot), c.text) << c.what;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace quilo::html
