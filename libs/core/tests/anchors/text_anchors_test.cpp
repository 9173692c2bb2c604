// The anchorable text of pages and transcripts, and anchors made from selections.

#include "quilo/core/anchors/text_anchors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../store/fixture.hpp"
#include "quilo/base/text.hpp"

namespace quilo::core {
namespace {

using testing::fails_with;

TextBlock block(std::uint64_t s, std::uint64_t e, std::optional<std::int64_t> t0 = std::nullopt,
                std::optional<std::int64_t> t1 = std::nullopt) {
  return {s, e, t0, t1};
}

std::string page_text(std::string_view html) { return html_text_blocks(html).text; }

TEST(TextBuilder, CollapsesWhiteSpaceAndCountsCharacters) {
  TextBuilder b;
  b.push_text("  caf\u00e9 \n\t ");
  b.push_text("\u00a0au lait  ");
  b.end_block(1, 2);
  b.end_block();  // nothing pending: no block, no line feed
  b.push_text(" \u3000 ");
  b.end_block();
  b.push_text("\U0001F600x");
  b.end_block();
  EXPECT_EQ(b.text(), "caf\u00e9 au lait\n\U0001F600x");
  EXPECT_EQ(b.blocks(), (std::vector<TextBlock>{block(0, 12, 1, 2), block(13, 15)}));
}

TEST(HtmlTextBlocks, BlocksAndInlineRuns) {
  auto page = html_text_blocks("<html><body><p>Hello <b>world</b></p><p>Next</p></body></html>");
  EXPECT_EQ(page.text, "Hello world\nNext");
  EXPECT_EQ(page.blocks, (std::vector<TextBlock>{block(0, 11), block(12, 16)}));

  struct Case {
    std::string html, text;
  };
  const Case cases[] = {
      {"<p>one<br>two</p>", "one\ntwo"},
      {"<p></p><p>  \n </p><div>x</div>", "x"},
      {"<p>run<b>together</b>words</p>", "runtogetherwords"},
      {"<pre>  keep\n\n   no   spacing  </pre>", "keep no spacing"},
      {"<ul><li>a</li><li>b <i>c</i></li></ul>", "a\nb c"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "1\n2"},
      {"<h1>T&amp;C &eacute;t&#xE9; &#x1F600;</h1>", "T&C \u00e9t\u00e9 \U0001F600"},
      {"text before<p>para<span>inline</span></p>after", "text before\nparainline\nafter"},
      {"<p>unclosed <div>block</p> stray</div>tail", "unclosed\nblock\nstray\ntail"},
      {"<p>a<!-- hidden comment -->b</p>", "ab"},
      {"<p>k<my-widget>ept</my-widget></p>", "kept"},
      {"<P>Upper<BR>Case</P>", "Upper\nCase"},
      {"<frameset><frame src=x></frameset>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(page_text(c.html), c.text) << c.html;
}

TEST(HtmlTextBlocks, SkippedElementsAreNeverText) {
  const std::string html =
      "<head><title>Title</title><style>p{}</style></head><body>"
      "<p>kept</p><script>var x = 1;</script><style>.a{}</style>"
      "<form><label>Name</label><input value=v><textarea>typed</textarea></form>"
      "<button>Click</button><noscript>enable js</noscript><svg><text>drawn</text></svg>"
      "<math><mi>x</mi></math><select><option>opt</option></select><iframe>frame</iframe>"
      "<object>obj</object><canvas>cv</canvas><dialog>dlg</dialog><template><p>tpl</p></template>"
      "<video>vid</video><audio>aud</audio><map><area></map><embed>"
      "<p>end</p></body>";
  EXPECT_EQ(page_text(html), "kept\nend");
}

TEST(HtmlTextBlocks, HostilePagesStayBounded) {
  // Deep nesting: the tree is neither walked nor freed by recursion.
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += "<div>";
  deep += "bottom";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(page_text(deep), "bottom");

  std::string formatting;
  for (int i = 0; i < 50'000; ++i) formatting += "<b><i>x";
  EXPECT_EQ(page_text(formatting).size(), 50'000u);

  std::string tables;
  for (int i = 0; i < 20'000; ++i) tables += "<table><tr><td>c";
  EXPECT_EQ(html_text_blocks(tables).blocks.size(), 20'000u);

  // Old pages of unclosed paragraphs, items and cells are not deep: every block stays.
  std::string unclosed = "<table>";
  for (int i = 0; i < 3'000; ++i) unclosed += "<tr><td>c<td>d";
  unclosed += "</table><ul>";
  for (int i = 0; i < 3'000; ++i) unclosed += "<li>i<p>p";
  EXPECT_EQ(html_text_blocks(unclosed).blocks.size(), 12'000u);

  // Past the nesting limit the text is kept, though inner blocks run together.
  std::string nested;
  for (int i = 0; i < 600; ++i) nested += "<div>x";
  std::string nested_text = page_text(nested);
  EXPECT_EQ(std::count(nested_text.begin(), nested_text.end(), 'x'), 600);
  std::string attributes;
  for (int i = 0; i < 600; ++i) attributes += "<span title='a > b' data-x=\"</span>\">y";
  EXPECT_EQ(page_text(attributes), std::string(600, 'y'));

  // Invalid bytes become U+FFFD before the page is parsed.
  EXPECT_EQ(page_text(text::to_valid_utf8("<p>a\xff"
                                          "b</p>")),
            "a\ufffdb");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(GroupCues, PassagesEndAtSentencesAfterTwoSeconds) {
  struct Case {
    std::string what;
    std::vector<Cue> cues;
    std::vector<Cue> passages;
  };
  const Case cases[] = {
      {"a short sentence waits for the next",
       {{0, 1000, "One."}, {1000, 2500, "Two."}},
       {{0, 2500, "One. Two."}}},
      {"a gap of exactly three seconds cuts",
       {{0, 1000, "a"}, {4000, 5000, "b"}},
       {{0, 1000, "a"}, {4000, 5000, "b"}}},
      {"a gap just under three seconds does not", {{0, 1000, "a"}, {3999, 5000, "b"}}, {{0, 5000, "a b"}}},
      {"closing marks are stepped over",
       {{0, 2500, "He said \"stop.\""},
        {2500, 5000, "(See above.)"},
        {5000, 7000, "It\u2019s \u201cdone!\u201d"}},
       {{0, 2500, "He said \"stop.\""},
        {2500, 5000, "(See above.)"},
        {5000, 7000, "It\u2019s \u201cdone!\u201d"}}},
      {"a letter never closes", {{0, 2500, "no end"}, {2500, 3000, "here"}}, {{0, 3000, "no end here"}}},
      {"closing marks alone do not close", {{0, 2500, "\")"}, {2500, 3000, "x"}}, {{0, 3000, "\") x"}}},
      {"sentence ends of other scripts",
       {{0, 2000, "\u7d42\u308f\u308a\u3002"}, {2000, 4000, "Fin\u2026"}, {4000, 6000, "\uff01"}},
       {{0, 2000, "\u7d42\u308f\u308a\u3002"}, {2000, 4000, "Fin\u2026"}, {4000, 6000, "\uff01"}}},
      {"a long run is cut past ten seconds",
       {{0, 3000, "a"}, {3000, 6000, "b"}, {6000, 9000, "c"}, {9000, 12000, "d"}, {12000, 13000, "e"}},
       {{0, 9000, "a b c"}, {9000, 13000, "d e"}}},
      {"the end is the largest so far", {{0, 5000, "a"}, {1000, 2000, "b."}}, {{0, 5000, "a b."}}},
      {"line breaks inside cues stay", {{0, 2500, "two\nlines."}}, {{0, 2500, "two\nlines."}}},
      {"no cues", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(group_cues(c.cues), c.passages) << c.what;
}

TEST(Transcripts, ReadingAndBlocks) {
  auto cues = read_transcript(R"({"lang":"en","cues":[{"start_ms":0,"end_ms":2500,"text":"Hello\nthere."},
                                  {"start_ms":2500,"end_ms":3000,"text":"  "},
                                  {"start_ms":9000,"end_ms":11000,"text":"Bye."}]} )");
  ASSERT_TRUE(cues) << cues.error();
  SourceText t = transcript_source_text(*cues);
  EXPECT_EQ(t.kind, "transcript");
  // The blank cue joins the first passage and adds nothing to its text.
  EXPECT_EQ(t.text, "Hello there.\nBye.");
  EXPECT_EQ(t.blocks, (std::vector<TextBlock>{block(0, 12, 0, 2500), block(13, 17, 9000, 11000)}));

  EXPECT_TRUE(read_transcript(R"({"other":1})")->empty());
  EXPECT_TRUE(transcript_source_text({}).text.empty());
  for (const char* bad :
       {R"({"cues":[{"start_ms":0,"end_ms":1}]})", R"({"cues":[{"start_ms":0.5,"end_ms":1,"text":""}]})",
        R"({"cues":{}})", R"([])", R"({"cues":[]} x)", R"({"cues":[)"})
    EXPECT_FALSE(read_transcript(bad)) << bad;
}

TEST(MakeAnchor, SelectionsAreClampedAndTrimmed) {
  SourceText web{"web", "", {}};
  TextBuilder b;
  b.push_text("The quick brown fox jumps over the lazy dog near the riverbank today.");
  b.end_block();
  b.push_text("Second \u00e9l\u00e9ment here.");
  b.end_block();
  web.text = b.text();
  web.blocks = b.blocks();

  auto a = make_anchor(web, 3, 10);  // " quick " with white space on both sides
  ASSERT_TRUE(a);
  EXPECT_EQ(a->quote, "quick");
  EXPECT_EQ(a->start, 4u);
  EXPECT_EQ(a->end, 9u);
  EXPECT_EQ(a->prefix, "The ");
  EXPECT_EQ(a->suffix, " brown fox jumps over the lazy d");  // 32 characters
  EXPECT_EQ(a->t_start_ms, std::nullopt);

  EXPECT_EQ(make_anchor(web, 0, 3)->prefix, "");
  EXPECT_EQ(make_anchor(web, 10, 15)->prefix, "The quick ");
  EXPECT_EQ(make_anchor(web, 44, 49)->prefix, "own fox jumps over the lazy dog ");  // 32 characters

  // Offsets count characters: "élément" starts at 77.
  auto accented = make_anchor(web, 77, 84);
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->quote, "\u00e9l\u00e9ment");
  auto to_end = make_anchor(web, 77, 1000);
  EXPECT_EQ(to_end->quote, "\u00e9l\u00e9ment here.");
  EXPECT_EQ(to_end->end, 90u);
  EXPECT_EQ(to_end->suffix, "");

  EXPECT_TRUE(fails_with(make_anchor(web, 10, 5), CoreErrorKind::Invalid, "nothing selected to highlight"));
  EXPECT_TRUE(fails_with(make_anchor(web, 3, 4), CoreErrorKind::Invalid, "nothing selected to highlight"));
  EXPECT_TRUE(fails_with(make_anchor(SourceText{"web", "", {}}, 0, 10), CoreErrorKind::Invalid,
                         "nothing selected to highlight"));

  Json j = text_anchor_to_json(*a);
  EXPECT_EQ(
      j.dump(),
      R"({"quote":"quick","prefix":"The ","suffix":" brown fox jumps over the lazy d","start":4,"end":9})");
}

TEST(MakeAnchor, TranscriptTimesComeFromTheBlocks) {
  SourceText t = transcript_source_text({{0, 2500, "First passage."}, {4000, 7000, "Second one."}});
  ASSERT_EQ(t.text, "First passage.\nSecond one.");
  auto across = make_anchor(t, 6, 21);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->quote, "passage.\nSecond");
  EXPECT_EQ(across->t_start_ms, 0);
  EXPECT_EQ(across->t_end_ms, 7000);
  EXPECT_EQ(text_anchor_to_json(*across).dump(),
            R"({"quote":"passage.\nSecond","prefix":"First ","suffix":" one.","start":6,"end":21,)"
            R"("t_start_ms":0,"t_end_ms":7000})");
  auto second = make_anchor(t, 15, 21);
  EXPECT_EQ(second->t_start_ms, 4000);
}

TEST(TextAnchorJson, ReadingRules) {
  auto a = text_anchor_from_json(JsonValue::parse(
      R"({"kind":"text","id":"h1","color":"yellow","quote":"q","start":1,"end":2,"t_start_ms":-5,"t_end_ms":null})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->prefix, "");
  EXPECT_EQ(a->suffix, "");
  EXPECT_EQ(a->t_start_ms, -5);
  EXPECT_EQ(a->t_end_ms, std::nullopt);

  for (const char* bad : {R"({"start":1,"end":2})", R"({"quote":"q","end":2})", R"({"quote":"q","start":1})",
                          R"({"quote":"q","start":-1,"end":2})", R"({"quote":"q","start":1.5,"end":2})",
                          R"({"quote":"q","start":"1","end":2})", R"({"quote":"q","start":null,"end":2})",
                          R"({"quote":1,"start":1,"end":2})", R"({"quote":"q","prefix":2,"start":1,"end":2})",
                          R"({"quote":"q","start":1,"end":2,"t_start_ms":1.5})", R"(["q",1,2])"})
    EXPECT_FALSE(text_anchor_from_json(JsonValue::parse(bad))) << bad;
}

class SourceTextTest : public testing::StoreTest {
 protected:
  // A source whose stored file holds `content` (none: no file is written).
  std::string source(std::string_view kind, std::optional<std::string_view> content) {
    std::string id = add(kind, "A source");
    if (content) {
      std::filesystem::path file = dir() / "sources" / id / "paper.pdf";
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *content;
    }
    return id;
  }
};

TEST_F(SourceTextTest, WebAndTranscriptSources) {
  std::string page = source("web", "<p>Hello <b>world</b></p><p>Next \xff</p>");
  auto web = load_source_text(db(), page);
  ASSERT_TRUE(web) << web.error().display();
  EXPECT_EQ(*web, (SourceText{"web", "Hello world\nNext \ufffd", {block(0, 11), block(12, 18)}}));

  std::string video = source("youtube", R"({"cues":[{"start_ms":0,"end_ms":2500,"text":"Hi there."}]})");
  auto transcript = load_source_text(db(), video);
  ASSERT_TRUE(transcript) << transcript.error().display();
  EXPECT_EQ(transcript->kind, "transcript");
  EXPECT_EQ(transcript->blocks, (std::vector<TextBlock>{block(0, 9, 0, 2500)}));

  auto anchor = make_text_anchor(db(), page, 6, 11);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->quote, "world");
}

TEST_F(SourceTextTest, Failures) {
  std::string pdf = source("pdf", "%PDF-1.4");
  EXPECT_TRUE(fails_with(load_source_text(db(), pdf), CoreErrorKind::Invalid,
                         "a pdf source has no text to highlight"));

  std::string missing = source("pdf", std::nullopt);
  EXPECT_TRUE(fails_with(load_source_text(db(), missing), CoreErrorKind::NotFound, "the text of " + missing));
  exec(fmt::format("UPDATE sources SET file_path = NULL WHERE id = '{}'", missing));
  EXPECT_TRUE(
      fails_with(load_source_text(db(), missing), CoreErrorKind::NotFound, "file for source " + missing));

  EXPECT_TRUE(fails_with(load_source_text(db(), "nope"), CoreErrorKind::NotFound, "source nope"));
  EXPECT_TRUE(fails_with(make_text_anchor(db(), "nope", 0, 1), CoreErrorKind::NotFound, "source nope"));

  std::string broken = source("youtube", R"({"cues":[{"start_ms":0}]})");
  auto r = load_source_text(db(), broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Invalid);
  EXPECT_TRUE(r.error().text.starts_with("transcript: ")) << r.error().text;

  // A file that cannot be read for another reason: a folder where the file should be.
  std::string folder = source("web", std::nullopt);
  std::filesystem::create_directories(dir() / "sources" / folder / "paper.pdf");
  auto io = load_source_text(db(), folder);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, CoreErrorKind::Io);

  std::string empty_page = source("web", "<html><body>  </body></html>");
  EXPECT_TRUE(fails_with(make_text_anchor(db(), empty_page, 0, 5), CoreErrorKind::Invalid,
                         "nothing selected to highlight"));
}

}  // namespace
}  // namespace quilo::core
