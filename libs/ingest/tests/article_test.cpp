#include "quilo/ingest/web/article.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "article_scoring.hpp"
#include "quilo/base/fs.hpp"

namespace quilo::ingest::web {
namespace {

namespace fs = std::filesystem;

const fs::path kPages = fs::path(QUILO_TEST_DATA) / "web" / "pages";
const fs::path kPeer = fs::path(QUILO_TEST_DATA).parent_path() / "support" / "readability_peer.py";

std::string read(const fs::path& p) {
  auto text = base::read_file(p);
  EXPECT_TRUE(text.has_value()) << p;
  return text.value_or("");
}

std::string extracted_text(std::string_view html, std::string_view url = "https://site.example/a/page.html") {
  auto article = extract_article(html, url);
  if (!article) return {};
  return segments_text(article_segments(*article));
}

// Real manual pages inside the furniture of a news site, a blog and a documentation portal:
// the extractor keeps the manual's text and nothing of the furniture, at least as well as
// Debian's python3-readability does on each page.
TEST(ArticleExtraction, FindsTheKnownArticleInSiteFurniture) {
  auto pages = testing::fixture_pages(kPages);
  ASSERT_GE(pages.size(), 6u);
  std::string error;
  auto peer = testing::peer_texts(kPeer, pages, error);
  ASSERT_FALSE(peer.empty()) << error;
  for (const auto& page : pages) {
    std::string known = read(fs::path(page).replace_extension(".txt"));
    auto ours = testing::score_words(extracted_text(read(page)), known);
    auto theirs = testing::score_words(peer[page.string()], known);
    EXPECT_GE(ours.precision, 0.97) << page.stem();
    EXPECT_GE(ours.recall, 0.97) << page.stem();
    EXPECT_GE(ours.f1(), theirs.f1() - 0.01) << page.stem();
  }
}

TEST(ArticleExtraction, PageMetadataFromTagsJsonLdAndTitle) {
  struct Case {
    std::string head;
    PageMeta meta;
  };
  const std::string body = "<body><h1>Rivers of the North</h1><p>" + std::string(600, 'w') + "</p></body>";
  const Case cases[] = {
      {R"(<meta property="og:title" content=" Rivers  of the North "><meta property="og:site_name" content="Geo Weekly">
          <meta name="author" content="Ana Lima"><meta property="article:published_time" content="2023-05-01">)",
       {"Rivers of the North", "Geo Weekly", "Ana Lima", "2023-05-01"}},
      {R"(<script type="application/ld+json">{"@graph":[{"@type":"WebSite","name":"x"},{"@type":"NewsArticle",
          "headline":"From JSON","datePublished":"2022-01-02","author":[{"name":"A One"},{"name":"B Two"}],
          "publisher":{"@type":"Organization","name":"LD Times"}}]}</script>)",
       {"From JSON", "LD Times", "A One, B Two", "2022-01-02"}},
      {R"(<title>Rivers of the North | Geo Weekly</title><meta property="og:site_name" content="Geo Weekly">
          <meta name="citation_author" content="Lima, Ana"><meta name="citation_author" content="Ng, Bo">
          <meta name="citation_publication_date" content="2021/07/09">)",
       {"Rivers of the North", "Geo Weekly", "Lima, Ana, Ng, Bo", "2021/07/09"}},
      // a title whose part repeats the page's heading; the site falls back to the host
      {R"(<title>Home - Rivers of the North</title><meta name="author" content="https://social.example/ana">)",
       {"Rivers of the North", "site.example", std::nullopt, std::nullopt}},
      // JSON nested past the reader's depth is not read
      {R"(<script type="application/ld+json">)" + std::string(5000, '[') + R"(</script><title>Plain</title>)",
       {"Plain", "site.example", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto article =
        extract_article("<html><head>" + c.head + "</head>" + body + "</html>", "https://www.site.example/x");
    ASSERT_TRUE(article) << c.head;
    EXPECT_EQ(article->meta.title, c.meta.title) << c.head;
    EXPECT_EQ(article->meta.site_name, c.meta.site_name) << c.head;
    EXPECT_EQ(article->meta.byline, c.meta.byline) << c.head;
    EXPECT_EQ(article->meta.published, c.meta.published) << c.head;
  }
}

TEST(ArticleExtraction, CleansTagsAttributesAndLinks) {
  const std::string para = "This paragraph carries enough words, commas, and length to be scored as text. ";
  const std::string html =
      R"X(<html><body><div class="post"><h2 id="intro">Intro<a class="headerlink" href="#intro">¶</a></h2>
    <p onclick="steal()" style="color:red">)" + para + para + R"X(<a href="javascript:alert(1)">click me</a>
    <a href="../other.html" target="_blank">relative</a> <a href="mailto:a@b.example">mail</a>
    <a href="file:///etc/passwd">local</a> <a href="#intro">up</a></p>
    <script>alert(2)</script><iframe src="https://ads.example/"></iframe>
    <p>)" + para + R"X(<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" data-src="/img/photo.jpg" alt="A photo" width="640" onerror="x()">
    <img src="javascript:bad()"><custom-tag>kept text</custom-tag></p>
    <h2>Intro</h2><p>)" + para + R"X(</p><h2></h2></div></body></html>)X";
  auto article = extract_article(html, "https://site.example/a/b/page.html");
  ASSERT_TRUE(article);
  std::string out = article_document(*article);
  EXPECT_EQ(out.find("onclick"), std::string::npos);
  EXPECT_EQ(out.find("style="), std::string::npos);
  EXPECT_EQ(out.find("javascript:"), std::string::npos);
  EXPECT_EQ(out.find("file:"), std::string::npos);
  EXPECT_EQ(out.find("<script"), std::string::npos);
  EXPECT_EQ(out.find("<iframe"), std::string::npos);
  EXPECT_EQ(out.find("target="), std::string::npos);
  EXPECT_EQ(out.find("custom-tag"), std::string::npos);
  EXPECT_EQ(out.find("\xC2\xB6"), std::string::npos);  // the permalink mark
  EXPECT_NE(out.find("click me"), std::string::npos);
  EXPECT_NE(out.find("kept text"), std::string::npos);
  EXPECT_NE(out.find(R"(<a href="https://site.example/a/other.html">relative</a>)"), std::string::npos);
  EXPECT_NE(out.find(R"(<a href="mailto:a@b.example">)"), std::string::npos);
  EXPECT_NE(out.find(R"(<a href="#intro">up</a>)"), std::string::npos);
  ASSERT_EQ(article->images.size(), 1u);
  EXPECT_EQ(article->images[0].url, "https://site.example/img/photo.jpg");
  EXPECT_EQ(article->doc[article->images[0].node].attr("width"), "640");
  // Headings keep their ids or get unique ones.
  EXPECT_NE(out.find(R"(<h2 id="intro">Intro</h2>)"), std::string::npos);
  EXPECT_NE(out.find(R"(<h2 id="intro-1">Intro</h2>)"), std::string::npos);
}

TEST(ArticleSegments, HeadingsListsQuotesCodeAndTables) {
  const std::string filler =
      "<p>Opening words of the article, long enough to be the article, with commas, and more words.</p>";
  const std::string html = "<html><body><article>" + filler + filler + R"(
    <h2 id="steps">Steps</h2><ol start="3"><li>First <b>bold</b> step</li><li>Second<ul><li>nested</li></ul></li></ol>
    <blockquote><p>Quoted line</p></blockquote>
    <pre>  int x = 1;
  return x;
</pre>
    <h3>Data</h3><table><tr><th>Name</th><th>Value</th></tr><tr><td>a</td><td>1</td></tr></table>
    <p>Last&nbsp;words<br>on two   lines</p></article></body></html>)";
  auto article = extract_article(html, "https://site.example/");
  ASSERT_TRUE(article);
  auto segments = article_segments(*article);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].heading, std::nullopt);
  EXPECT_EQ(segments[0].anchor, std::nullopt);
  EXPECT_EQ(segments[1].heading, "Steps");
  EXPECT_EQ(segments[1].anchor, "steps");
  EXPECT_EQ(
      segments[1].text,
      "3. First bold step\n4. Second\n  - nested\n\n> Quoted line\n\n```\n  int x = 1;\n  return x;\n```");
  EXPECT_EQ(segments[2].heading, "Data");
  EXPECT_EQ(segments[2].anchor, "data");
  EXPECT_EQ(segments[2].text, "Name | Value\na | 1\n\nLast words\non two lines");
  for (const auto& s : segments) EXPECT_EQ(s.kind, core::SegmentKind::Section);
}

TEST(ArticleExtraction, PagesWithoutTextGiveNothing) {
  EXPECT_FALSE(extract_article("", "https://site.example/"));
  EXPECT_FALSE(extract_article("<html><body><script>x()</script><nav><a href=/>Home</a></nav></body></html>",
                               "https://site.example/"));
  EXPECT_FALSE(extract_article("<p>-- 404 --</p><p>:(</p>", "https://site.example/"));
}

TEST(ArticleExtraction, HostileNestingAndSizeStayBounded) {
  auto start = std::chrono::steady_clock::now();
  std::string deep;
  for (int i = 0; i < 300'000; ++i) deep += "<div>";
  deep += "<p>" + std::string(300, 'z') + "</p>";
  auto article = extract_article(deep, "https://site.example/");
  ASSERT_TRUE(article);
  EXPECT_NE(segments_text(article_segments(*article)).find(std::string(300, 'z')), std::string::npos);

  std::string formatting;
  for (int i = 0; i < 200'000; ++i) formatting += "<b><i>";
  formatting += "words, words and words " + std::string(100, 'q');
  EXPECT_TRUE(extract_article(formatting, "https://site.example/"));

  HtmlLimits limits;
  limits.max_nodes = 1000;
  std::string many;
  for (int i = 0; i < 50'000; ++i) many += "<p>paragraph number " + std::to_string(i) + ", with text</p>";
  EXPECT_LE(parse_html(many, limits).nodes.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quilo::ingest::web
