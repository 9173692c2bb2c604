// The body's text as a reader sees it, with the places where blocks end.

#include "quilo/html/body_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilo::html {
namespace {

// Text as it comes, "|" for each block edge.
struct Recorder : TextSink {
  std::string seen;
  void text(std::string_view piece) override { seen += piece; }
  void block_edge() override { seen += '|'; }
};

std::string walk(const Document& doc) {
  Recorder r;
  body_text(doc, r);
  return r.seen;
}

TEST(HtmlBodyText, TextAndBlockEdgesInDocumentOrder) {
  struct Case {
    std::string html, seen;
  };
  const Case cases[] = {
      {"<p>a<b>b</b></p>c", "|ab|c"},
      {"<div><p> x  y </p></div>", "|| x  y ||"},
      {"<h2>T&amp;C</h2><ul><li>i</li></ul>", "|T&C|||i||"},
      {"line<br>break<hr>rule", "line||break||rule"},
      {"<td>not a cell outside a table</td><table><tr><td>c</td></tr></table>",
       "not a cell outside a table||||c||||"},
      {"<title>T</title><p>k<script>s</script><style>st</style><svg><text>t</text></svg></p>"
       "<form><label>l</label></form><select><option>o</select><template><p>t</p></template>"
       "<iframe>f</iframe><noscript>n</noscript><math><mi>m</mi></math>end",
       "|k|end"},
      {"<span>inline <i>runs</i></span> <a href=x>together</a>", "inline runs together"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(parse(c.html)), c.seen) << c.html;
}

TEST(HtmlBodyText, OnlyWhatIsLeftOfTheBody) {
  Document doc = parse("<p>kept</p><p>dropped</p><div>also</div>");
  doc.detach(doc.find_all("p")[1]);
  EXPECT_EQ(walk(doc), "|kept||also|");
  // A tree without a body has no text to read.
  Document bare;
  bare.nodes.push_back(Node{Node::Type::Document, {}, {}, {}, -1, {}});
  Node p;
  p.tag = "p";
  bare.append_child(Document::kRoot, bare.add_node(std::move(p)));
  EXPECT_EQ(walk(bare), "");
}

}  // namespace
}  // namespace quilo::html
