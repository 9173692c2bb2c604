// Link targets joined to the document's base URI agree with the URL Standard's reference
// implementation: for every relative reference and base that reach the join, the target
// is the reference's joined address when the join conditions hold, and the link's own
// text otherwise.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarvel/inspect/readers.hpp"
#include "url_reference.hpp"

namespace tarvel::inspect {
namespace {

// Texts that reach the join: printable, without white space or control characters
// (U+0080 to U+00A0 included).
bool printable(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0xA0) return false;
  }
  return !s.empty();
}

TEST(LinkJoin, AgreesWithTheReferenceImplementation) {
  const std::vector<std::string> bases = {
      "https://example.org/docs/",
      "https://EXAMPLE.org:443/docs/a.pdf",
      "http://user:password@h:8080/a/b?q#f",
      "http://0x7f.1/x/y",
      "http://bücher.de/a/",
      "https://%62%C3%BCcher.de/a/",
      "https://[::1]:444/p/",
      "http://h",
      "HTTPS://h/a\\b/c",
      "http://example.123/",
      "http://h:99999/",
      "https://%zz/",
      "ftp://f/x",
      "sc://h/p",
      "ws://h/p",
  };
  std::vector<std::string> relatives = quilo::test::generated_relative_references(4242, 2000);
  for (const char* r : {"guide.html", "../img/x.png?q=1#f", "?a\\b#c\\d", "#only", "//other.example/x",
                        "\\\\other.example\\x", "//0x7f.1/", "//example.123/", "//bücher.de/", "//%zz/",
                        "//h:0/", "//u:p@h/", "/%2e%2e/x", "C|/x", "..\\..\\x", "?"})
    relatives.emplace_back(r);

  std::vector<quilo::test::UrlRequest> requests;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (base, relative)
  for (const std::string& b : bases) requests.push_back({b, std::nullopt});
  for (std::size_t bi = 0; bi < bases.size(); ++bi) {
    for (std::size_t ri = 0; ri < relatives.size(); ++ri) {
      // Every base meets every hand-written reference; the generated ones are spread over the bases.
      if (ri < relatives.size() - 16 && ri % bases.size() != bi) continue;
      if (!printable(relatives[ri])) continue;
      requests.push_back({relatives[ri], bases[bi]});
      pairs.emplace_back(bi, ri);
    }
  }
  ASSERT_GT(pairs.size(), 600u);
  auto reference = quilo::test::reference_urls(requests);
  ASSERT_TRUE(reference.has_value()) << reference.error();

  std::size_t differences = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [bi, ri] = pairs[i];
    const auto& base = (*reference)[bi];
    const auto& joined = (*reference)[bases.size() + i];
    std::optional<std::string> want;
    if (base && (base->protocol == "http:" || base->protocol == "https:") && joined &&
        joined->protocol == base->protocol && !joined->hostname.empty())
      want = joined->href;
    std::optional<std::string> got = join_uri(bases[bi], relatives[ri]);
    if (got == want) continue;
    if (++differences <= 30)
      ADD_FAILURE() << "\"" << relatives[ri] << "\" against \"" << bases[bi]
                    << "\"\n  ours:      " << got.value_or("(kept)")
                    << "\n  reference: " << want.value_or("(kept)");
  }
  EXPECT_EQ(differences, 0u) << "of " << pairs.size() << " joins";
}

}  // namespace
}  // namespace tarvel::inspect
