// Checking and classifying pasted links.

#include "quilo/core/links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilo::core {
namespace {

const std::string kLookAlike =
    "That doesn't look like a link. Paste a web address, like https://example.org/article.";
const std::string kNotWeb = "Quilo can only add web links (http or https).";
const std::string kCredentials =
    "Links with a user name or password can't be added. Remove them and try again.";
const std::string kPort = "Quilo only opens links on the standard web ports (80 and 443).";
const std::string kLocal = "Quilo can't add links to this computer or your local network.";
const std::string kYouTube = "That YouTube link isn't a video. Open the video and copy its link.";
const std::string kGoogle = "That Google link doesn't point to a Doc, Slides, Sheet or Drive file.";

TEST(ClassifyLink, Refusals) {
  struct Case {
    std::string pasted, sentence;
  };
  const Case cases[] = {
      {"", kLookAlike},
      {" \t\n", kLookAlike},
      {"https://example.com/" + std::string(4080, 'a'), kLookAlike},
      {"example.com/a b", kLookAlike},
      {"example.com/a\u00a0b", kLookAlike},
      {"https://exa mple.com", kLookAlike},
      {"example.com/?next=https://elsewhere.org", kLookAlike},  // "://" in the query: parsed as it is
      {"https://", kLookAlike},
      {"https://exa%20mple.com/", kLookAlike},
      {"mailto:me@example.com", kNotWeb},
      {"tel:+4912345", kNotWeb},
      {"javascript:alert(1)", kNotWeb},
      {"http:example.com", kNotWeb},
      {"localhost:", kNotWeb},
      {"ftp://example.com/file", kNotWeb},
      {"file:///etc/passwd", kNotWeb},
      {"https://user@example.com/", kCredentials},
      {"https://:secret@example.com/", kCredentials},
      {"https://example.com:8080/", kPort},
      {"localhost:3000", kPort},  // refused for its port before its host is looked at
      {"example.com:8443/x", kPort},
      {"localhost:80", kLocal},
      {"https://localhost/", kLocal},
      {"http://localhost./", kLocal},
      {"https://app.localhost/", kLocal},
      {"https://printer.local/", kLocal},
      {"https://intranet/", kLocal},
      {"https://router.home.arpa/", kLocal},
      {"https://db.internal/", kLocal},
      {"http://127.0.0.1/", kLocal},
      {"http://0x7f.1/", kLocal},
      {"http://0.0.0.0/", kLocal},
      {"http://10.1.2.3/", kLocal},
      {"http://100.64.0.1/", kLocal},
      {"http://169.254.169.254/latest", kLocal},
      {"http://172.16.0.1/", kLocal},
      {"http://172.31.255.255/", kLocal},
      {"http://192.0.0.8/", kLocal},
      {"http://192.0.2.1/", kLocal},
      {"http://192.168.1.1/", kLocal},
      {"http://198.18.0.1/", kLocal},
      {"http://198.19.255.1/", kLocal},
      {"http://198.51.100.2/", kLocal},
      {"http://203.0.113.9/", kLocal},
      {"http://224.0.0.1/", kLocal},
      {"http://[::]/", kLocal},
      {"http://[::1]/", kLocal},
      {"http://[::ffff:192.168.1.1]/", kLocal},
      {"http://[::ffff:127.0.0.1]/", kLocal},
      {"http://[fe80::1]/", kLocal},
      {"http://[fc00::1]/", kLocal},
      {"http://[ff02::1]/", kLocal},
      {"http://[2001:db8::1]/", kLocal},
      {"http://[2001:0:4136:e378::1]/", kLocal},
      {"http://[2002:c0a8:101::1]/", kLocal},
      {"https://www.youtube.com/channel/UCabcdefghijk", kYouTube},
      {"https://www.youtube.com/watch?v=tooShort", kYouTube},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", kYouTube},
      {"https://www.youtu.be/dQw4w9WgXcQ", kYouTube},
      {"https://www.m.youtube.com/watch?v=dQw4w9WgXcQ", kYouTube},
      {"https://youtube.com/", kYouTube},
      {"https://docs.google.com/document/d/123456789/edit", kGoogle},
      {"https://drive.google.com/open?id=short", kGoogle},
      {"https://drive.google.com/open?id=abc.defghijk", kGoogle},
      {"https://drive.google.com/view?id=1AbCdEfGhIjK", kGoogle},
      {"https://docs.google.com/", kGoogle},
  };
  for (const auto& c : cases) {
    auto r = classify_link(c.pasted);
    ASSERT_FALSE(r) << c.pasted << " gave " << r->url;
    EXPECT_EQ(r.error().kind, CoreErrorKind::Invalid) << c.pasted;
    EXPECT_EQ(r.error().text, c.sentence) << c.pasted;
  }
  EXPECT_EQ(classify_link("mailto:me@example.com").error().display(), "invalid input: " + kNotWeb);
}

TEST(ClassifyLink, Accepted) {
  struct Case {
    std::string pasted, url, key, title, kind;
  };
  const Case cases[] = {
      {"  https://example.com/a  \n", "https://example.com/a", "https://example.com/a",
       "example.com \u2014 a", "web"},
      {"example.com", "https://example.com/", "https://example.com/", "example.com", "web"},
      {"example.com:443/x", "https://example.com/x", "https://example.com/x", "example.com \u2014 x", "web"},
      {"https://example.com:80/p", "https://example.com:80/p", "https://example.com:80/p",
       "example.com \u2014 p", "web"},
      {"http://example.com:443/", "http://example.com:443/", "http://example.com:443/", "example.com", "web"},
      {"http://8.8.8.8/", "http://8.8.8.8/", "http://8.8.8.8/", "8.8.8.8", "web"},
      {"https://[2606:4700::1111]/", "https://[2606:4700::1111]/", "https://[2606:4700::1111]/",
       "[2606:4700::1111]", "web"},
      {"https://Example.com/Article/?utm_source=x&id=5&FBCLID=y#top",
       "https://example.com/Article/?utm_source=x&id=5&FBCLID=y#top", "https://example.com/Article?id=5",
       "example.com \u2014 Article", "web"},
      {"https://example.com/?utm_medium=mail&gclid=1", "https://example.com/?utm_medium=mail&gclid=1",
       "https://example.com/", "example.com", "web"},
      {"https://example.com/a?b=%20&c=~", "https://example.com/a?b=%20&c=~",
       "https://example.com/a?b=+&c=%7E", "example.com \u2014 a", "web"},
      {"https://example.com//", "https://example.com//", "https://example.com/", "example.com", "web"},
      {"https://www.example.com/a/", "https://www.example.com/a/", "https://www.example.com/a",
       "example.com \u2014 a", "web"},
      {"https://example.com/files/Report_2024-final.PDF", "https://example.com/files/Report_2024-final.PDF",
       "https://example.com/files/Report_2024-final.PDF", "example.com \u2014 Report 2024 final", "pdf"},
      {"https://example.com/caf%C3%A9.html", "https://example.com/caf%C3%A9.html",
       "https://example.com/caf%C3%A9.html", "example.com \u2014 caf\u00e9", "web"},
      {"https://example.com/.pdf", "https://example.com/.pdf", "https://example.com/.pdf", "example.com",
       "pdf"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/",
       "xn--bcher-kva.example", "web"},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s",
       "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s", "youtube:dQw4w9WgXcQ", "YouTube video",
       "youtube"},
      {"youtu.be/dQw4w9WgXcQ", "https://youtu.be/dQw4w9WgXcQ", "youtube:dQw4w9WgXcQ", "YouTube video",
       "youtube"},
      {"https://www.youtube.com/embed/dQw4w9WgXcQ?rel=0", "https://www.youtube.com/embed/dQw4w9WgXcQ?rel=0",
       "youtube:dQw4w9WgXcQ", "YouTube video", "youtube"},
      {"https://youtube.com/shorts/dQw4w9WgXcQ", "https://youtube.com/shorts/dQw4w9WgXcQ",
       "youtube:dQw4w9WgXcQ", "YouTube video", "youtube"},
      {"https://m.youtube.com/live/dQw4w9WgXcQ", "https://m.youtube.com/live/dQw4w9WgXcQ",
       "youtube:dQw4w9WgXcQ", "YouTube video", "youtube"},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", "https://music.youtube.com/watch?v=dQw4w9WgXcQ",
       "youtube:dQw4w9WgXcQ", "YouTube video", "youtube"},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ",
       "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", "youtube:dQw4w9WgXcQ", "YouTube video",
       "youtube"},
      {"https://docs.google.com/document/u/1/d/1AbCdEfGhIjK/edit#heading=h.1",
       "https://docs.google.com/document/u/1/d/1AbCdEfGhIjK/edit#heading=h.1", "google:1AbCdEfGhIjK",
       "Google Doc", "gdoc"},
      {"https://docs.google.com/presentation/d/1AbCdEfGhIjK/edit",
       "https://docs.google.com/presentation/d/1AbCdEfGhIjK/edit", "google:1AbCdEfGhIjK", "Google Slides",
       "gslides"},
      {"https://docs.google.com/spreadsheets/d/1AbCdEfGhIjK",
       "https://docs.google.com/spreadsheets/d/1AbCdEfGhIjK", "google:1AbCdEfGhIjK", "Google Sheet",
       "gsheet"},
      {"https://drive.google.com/file/d/1AbCdEfGhIjK/view",
       "https://drive.google.com/file/d/1AbCdEfGhIjK/view", "google:1AbCdEfGhIjK", "Google Drive file",
       "pdf"},
      {"https://drive.google.com/open?id=1AbCdEfGhIjK", "https://drive.google.com/open?id=1AbCdEfGhIjK",
       "google:1AbCdEfGhIjK", "Google Drive file", "pdf"},
      {"https://drive.google.com/uc/?export=download&id=1AbCdEfGhIjK",
       "https://drive.google.com/uc/?export=download&id=1AbCdEfGhIjK", "google:1AbCdEfGhIjK",
       "Google Drive file", "pdf"},
      {"https://arxiv.org/abs/2301.01234v2", "https://arxiv.org/abs/2301.01234v2", "arxiv:2301.01234",
       "arXiv:2301.01234v2", "pdf"},
      {"https://www.arxiv.org/html/2301.0123/", "https://www.arxiv.org/html/2301.0123/", "arxiv:2301.0123",
       "arXiv:2301.0123", "pdf"},
      {"arxiv.org/pdf/hep-th/9901001v1.pdf", "https://arxiv.org/pdf/hep-th/9901001v1.pdf",
       "arxiv:hep-th/9901001", "arXiv:hep-th/9901001v1", "pdf"},
      {"https://arxiv.org/abs/solv-int/9901001", "https://arxiv.org/abs/solv-int/9901001",
       "arxiv:solv-int/9901001", "arXiv:solv-int/9901001", "pdf"},
      {"https://arxiv.org/list/cs.AI/recent", "https://arxiv.org/list/cs.AI/recent",
       "https://arxiv.org/list/cs.AI/recent", "arxiv.org \u2014 recent", "web"},
      {"https://arxiv.org/abs/2301.123456", "https://arxiv.org/abs/2301.123456",
       "https://arxiv.org/abs/2301.123456", "arxiv.org \u2014 2301", "web"},
      {"https://doi.org/10.48550/arXiv.2301.01234", "https://doi.org/10.48550/arXiv.2301.01234",
       "arxiv:2301.01234", "doi:10.48550/arxiv.2301.01234", "pdf"},
      {"https://dx.doi.org/10.1000/ABC%2Fd%C3%89f/", "https://dx.doi.org/10.1000/ABC%2Fd%C3%89f/",
       "doi:10.1000/abc/d\u00e9f", "doi:10.1000/abc/d\u00e9f", "web"},
      {"https://doi.org/10.48550/arxiv.", "https://doi.org/10.48550/arxiv.", "doi:10.48550/arxiv.",
       "doi:10.48550/arxiv.", "web"},
      {"https://doi.org/about", "https://doi.org/about", "https://doi.org/about", "doi.org \u2014 about",
       "web"},
      {"https://doi.org/10.1/x", "https://doi.org/10.1/x", "doi:10.1/x", "doi:10.1/x", "web"},
      {"https://doi.org/10./x", "https://doi.org/10./x", "https://doi.org/10./x", "doi.org \u2014 x", "web"},
  };
  for (const auto& c : cases) {
    auto r = classify_link(c.pasted);
    ASSERT_TRUE(r) << c.pasted << ": " << r.error().text;
    EXPECT_EQ(r->url, c.url) << c.pasted;
    EXPECT_EQ(r->url_key, c.key) << c.pasted;
    EXPECT_EQ(r->title, c.title) << c.pasted;
    EXPECT_EQ(r->kind, c.kind) << c.pasted;
  }
}

TEST(ClassifyLink, FetchPlans) {
  struct Case {
    std::string pasted;
    LinkFetch fetch;
  };
  const Case cases[] = {
      {"youtu.be/dQw4w9WgXcQ", YouTubeFetch{"dQw4w9WgXcQ"}},
      {"https://docs.google.com/document/d/1AbCdEfGhIjK/edit",
       GoogleFetch{"1AbCdEfGhIjK", "https://docs.google.com/document/d/1AbCdEfGhIjK/export?format=pdf",
                   GoogleFile::Doc}},
      {"https://docs.google.com/presentation/d/1AbCdEfGhIjK",
       GoogleFetch{"1AbCdEfGhIjK", "https://docs.google.com/presentation/d/1AbCdEfGhIjK/export/pdf",
                   GoogleFile::Slides}},
      {"https://docs.google.com/spreadsheets/d/1AbCdEfGhIjK",
       GoogleFetch{"1AbCdEfGhIjK", "https://docs.google.com/spreadsheets/d/1AbCdEfGhIjK/export?format=pdf",
                   GoogleFile::Sheet}},
      {"https://drive.google.com/uc?id=1AbCdEfGhIjK",
       GoogleFetch{"1AbCdEfGhIjK", "https://drive.google.com/uc?export=download&id=1AbCdEfGhIjK",
                   GoogleFile::DriveFile}},
      {"https://arxiv.org/abs/2301.01234v2",
       ArxivFetch{"2301.01234v2", "https://export.arxiv.org/pdf/2301.01234v2"}},
      {"https://doi.org/10.48550/arXiv.2301.01234",
       ArxivFetch{"2301.01234", "https://export.arxiv.org/pdf/2301.01234"}},
      {"https://doi.org/10.1000/XYZ", DoiFetch{"10.1000/xyz"}},
      {"https://example.com/page?utm_source=x#part", WebFetch{"https://example.com/page?utm_source=x"}},
  };
  for (const auto& c : cases) {
    auto r = classify_link(c.pasted);
    ASSERT_TRUE(r) << c.pasted << ": " << r.error().text;
    EXPECT_EQ(r->fetch, c.fetch) << c.pasted;
  }
}

TEST(ClassifyLink, SameArticleSameKey) {
  const char* forms[] = {"https://example.com/news/story", "https://example.com/news/story/",
                         "https://example.com/news/story#comments",
                         "example.com/news/story?utm_campaign=spring",
                         "HTTPS://EXAMPLE.COM/news/story///?fbclid=abc"};
  for (const char* form : forms)
    EXPECT_EQ(classify_link(form)->url_key, "https://example.com/news/story") << form;
  EXPECT_NE(classify_link("https://www.example.com/news/story")->url_key, "https://example.com/news/story");
}

TEST(YouTubeVideoId, HostsAndPaths) {
  struct Case {
    std::string link;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {" youtube.com/watch?feature=x&v=dQw4w9WgXcQ ", "dQw4w9WgXcQ"},
      {"http://www.youtube.com/v/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtu.be//dQw4w9WgXcQ?t=3", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/embed/", std::nullopt},
      {"https://www.youtube.com/watch", std::nullopt},
      {"https://www.youtu.be/dQw4w9WgXcQ", std::nullopt},
      {"https://vimeo.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"ftp://youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"https://youtube.com/watch?v=dQw4w9WgXc!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(youtube_video_id(c.link), c.id) << c.link;
  EXPECT_TRUE(is_video_id("a-b_c123456"));
  EXPECT_FALSE(is_video_id("a-b_c12345\u00e9"));
}

TEST(PublicHosts, NamesAndAddresses) {
  struct Case {
    std::string host;
    bool is_public;
  };
  const Case cases[] = {
      {"Example.COM.", true},
      {"example.com..", true},
      {"localhost", false},
      {"LOCALHOST.", false},
      {"", false},
      {".", false},
      {"[::1]", false},
      {"::1", false},
      {"127.0.0.1", false},
      {"0x7f.1", false},
      {"[2606:4700::1111]", true},
      {"8.8.8.8", true},
      {"a.home.arpa", false},
      {"home.arpa", true},
      {"x.internal", false},
      {"my.local", false},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"192.169.0.1", true},
      {"11.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_domain(c.host), c.is_public) << c.host;
}

}  // namespace
}  // namespace quilo::core
