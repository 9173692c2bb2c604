// The tree's editing, walking and serialisation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quilo/html/body_text.hpp"
#include "quilo/html/html.hpp"

namespace quilo::html {
namespace {

std::int32_t element(Document& doc, std::int32_t parent, std::string tag) {
  Node n;
  n.tag = std::move(tag);
  std::int32_t id = doc.add_node(std::move(n));
  doc.append_child(parent, id);
  return id;
}

std::int32_t text_node(Document& doc, std::int32_t parent, std::string text) {
  Node n;
  n.type = Node::Type::Text;
  n.text = std::move(text);
  std::int32_t id = doc.add_node(std::move(n));
  doc.append_child(parent, id);
  return id;
}

TEST(HtmlDocument, FindsElementsInDocumentOrderBelowANode) {
  Document doc = parse("<div id=a><p>1</p><section><p>2</p></section></div><p>3</p>");
  std::vector<std::string> texts;
  for (std::int32_t p : doc.find_all("p")) texts.push_back(doc.text_of(p));
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "3"}));
  std::int32_t div = doc.find_first("div");
  EXPECT_EQ(doc.find_all("p", div).size(), 2u);
  EXPECT_EQ(doc.find_first("section", doc.find_first("section")), doc.find_first("section"));
  EXPECT_EQ(doc.find_first("table"), -1);
  EXPECT_TRUE(doc.is_inside(doc.find_all("p")[1], div));
  EXPECT_FALSE(doc.is_inside(doc.find_all("p")[2], div));
  EXPECT_EQ(doc.depth(div), 3);  // html, body, div
}

TEST(HtmlDocument, AttributesKeepTheirPlaceWhenSet) {
  Document doc = parse(R"(<a href="x" class="c" title="t">l</a>)");
  Node& a = doc[doc.find_first("a")];
  a.set_attr("class", "d");
  a.set_attr("rel", "r");
  a.remove_attr("href");
  EXPECT_EQ(a.attr("class"), "d");
  EXPECT_EQ(a.attr("href"), std::nullopt);
  EXPECT_EQ(outer_html(doc, doc.find_first("a")), R"(<a class="d" title="t" rel="r">l</a>)");
}

TEST(HtmlDocument, DetachedAndUnwrappedNodesLeaveTheTree) {
  Document doc = parse("<div><p>a</p><span>b<em>c<i>d</i></em></span><p>e</p></div>");
  std::int32_t div = doc.find_first("div");
  std::int32_t first_p = doc.find_first("p");
  doc.detach(first_p);
  doc.unwrap(doc.find_first("span"));
  doc.unwrap(doc.find_first("em"));
  // Before compacting, walks already skip what was detached.
  EXPECT_EQ(doc.text_of(div), "bcde");
  EXPECT_EQ(doc.find_all("p").size(), 1u);
  EXPECT_FALSE(doc.is_inside(first_p, Document::kRoot));

  doc.compact();
  EXPECT_EQ(inner_html(doc, div), "bc<i>d</i><p>e</p>");
  for (std::int32_t k : doc[div].children) EXPECT_EQ(doc[k].parent, div);
  EXPECT_EQ(doc.find_first("span"), -1);
  EXPECT_EQ(doc.depth(doc.find_first("i")), 4);
}

TEST(HtmlDocument, SerialisationParsesBackToItself) {
  const std::string pages[] = {
      R"(<p title='"quoted" & <b>'>x &lt; y &amp;&amp; z &gt; 0</p>)",
      "<p>x</p><script>if (a < b && c > d) {}</script><style>p > a { }</style>",
      "<ul><li>one<li>two<ol><li>three</ol></ul><hr><img src=i.png alt=''><br>",
      "<table><caption>c</caption><tr><th>h<td>d</table><pre>  code\n</pre>",
      "<p>caf\u00e9 \u00a0 &nbsp; &#x1F600;</p><my-tag a=1>custom</my-tag>",
  };
  for (const auto& page : pages) {
    Document first = parse(page);
    std::string once = outer_html(first, first.find_first("body"));
    Document second = parse(once);
    EXPECT_EQ(outer_html(second, second.find_first("body")), once) << page;
  }
  Document doc = parse("<div><p>a</p><br><p>b</p></div>");
  std::int32_t div = doc.find_first("div");
  EXPECT_EQ(outer_html(doc, div), "<div><p>a</p><br><p>b</p></div>");
  EXPECT_EQ(inner_html(doc, div), "<p>a</p><br><p>b</p>");
  EXPECT_EQ(escape_text("a < b & \"c\" > 'd'"), "a &lt; b &amp; \"c\" &gt; 'd'");
}

// A tree far deeper than any stack allows recursion for: every walk and the tree's end.
TEST(HtmlDocument, DeepTreesAreWalkedWithoutRecursion) {
  constexpr int kDepth = 300'000;
  Document doc;
  doc.nodes.push_back(Node{Node::Type::Document, {}, {}, {}, -1, {}});
  std::int32_t at = element(doc, element(doc, Document::kRoot, "html"), "body");
  std::vector<std::int32_t> spans;
  for (int i = 0; i < kDepth; ++i) {
    at = element(doc, at, i % 2 == 0 ? "div" : "span");
    if (i % 2 == 1) spans.push_back(at);
  }
  std::int32_t bottom = text_node(doc, at, "bottom");

  EXPECT_EQ(doc.elements().size(), static_cast<std::size_t>(kDepth) + 2);
  EXPECT_EQ(doc.text_of(Document::kRoot), "bottom");
  EXPECT_EQ(doc.depth(bottom), kDepth + 3);
  EXPECT_TRUE(doc.is_inside(bottom, doc.find_first("body")));
  struct Count : TextSink {
    std::size_t edges = 0;
    std::string text_seen;
    void text(std::string_view piece) override { text_seen += piece; }
    void block_edge() override { ++edges; }
  } sink;
  body_text(doc, sink);
  EXPECT_EQ(sink.text_seen, "bottom");
  EXPECT_EQ(sink.edges, static_cast<std::size_t>(kDepth));  // each div opens and closes a block
  std::string html = outer_html(doc, doc.find_first("html"));
  EXPECT_EQ(html.size(), kDepth / 2 * (std::string("<div><span></span></div>").size()) +
                             std::string("<html><body>bottom</body></html>").size());

  for (std::int32_t s : spans) doc.unwrap(s);
  doc.compact();
  EXPECT_EQ(doc.find_first("span"), -1);
  EXPECT_EQ(doc.depth(bottom), kDepth / 2 + 3);
  EXPECT_EQ(doc.text_of(Document::kRoot), "bottom");
}

}  // namespace
}  // namespace quilo::html
