#include "quilo/ingest/meta/identifiers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quilo::ingest::meta {
namespace {

TEST(FindDoi, TrimsPunctuationAndUnbalancedParenthesesAndLowerCases) {
  struct Case {
    std::string text;
    std::optional<std::string> doi;
  };
  const Case cases[] = {
      {"see doi:10.1000/XYZ1234.", "10.1000/xyz1234"},
      {"(see 10.1016/S0140-6736(20)30183-5)", "10.1016/s0140-6736(20)30183-5"},
      // The first candidate has one letter after its slash once the full stop goes.
      {"first 10.1234/a. then 10.5555/real-one", "10.5555/real-one"},
      {"https://doi.org/10.5555/ABC-def", "10.5555/abc-def"},
      {"quoted \"10.1000/abc\" and <10.1000/def>", "10.1000/abc"},
      {"trailing 10.1000/abc'],;:", "10.1000/abc"},
      {"10.1000/abc((1)).", "10.1000/abc((1))"},
      // Glued to a letter before it: no word boundary, no DOI.
      {"x10.1000/abcdef", std::nullopt},
      {"10.12/abcdef", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_doi(c.text), c.doi) << c.text;
}

TEST(FindDoi, LooksOnlyAboveTheReferenceListHeading) {
  struct Case {
    std::string text;
    std::optional<std::string> doi;
  };
  const Case cases[] = {
      {"Intro 10.1000/own\nReferences\n[1] 10.1000/cited", "10.1000/own"},
      {"Intro\nReferences\n[1] 10.1000/cited", std::nullopt},
      {"Intro\n7. References\n10.1000/cited", std::nullopt},
      {"Intro\n  IV BIBLIOGRAPHY  \n10.1000/cited", std::nullopt},
      {"Intro\n\n\nReferences\n10.1000/cited", std::nullopt},
      // A heading with a colon, or a sentence holding the word, cuts nothing.
      {"Intro\nReferences:\n10.1000/cited", "10.1000/cited"},
      {"See the references below\n10.1000/cited", "10.1000/cited"},
      {"References\n10.1000/cited", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_doi(c.text), c.doi) << c.text;
}

TEST(FindArxivId, ReadsBothFormsAfterTheWordOrInALink) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"arXiv:2101.00001v3 [cs.LG]", "2101.00001"},
      {"arXiv: 2101.00001", "2101.00001"},
      {"arXiv.2101.00001", "2101.00001"},
      {"arXiv:abs/2101.00001", "2101.00001"},
      {"arXiv:hep-th/1234567", "hep-th/1234567"},
      {"ARXIV: HEP-TH/1234567", "HEP-TH/1234567"},
      {"https://arxiv.org/pdf/2101.00001v2", "2101.00001"},
      {"http://arxiv.org/abs/math.AG/1234567", "math.AG/1234567"},
      // Six digits after the full stop: no closing word boundary, and no link either.
      {"arXiv:2101.000012", std::nullopt},
      {"myarxiv:2101.00001", std::nullopt},
      {"Intro\nBibliography\narXiv:2101.00001", std::nullopt},
      // The word wins over an earlier link.
      {"https://arxiv.org/abs/1111.22222 and arXiv:2101.00001", "2101.00001"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_arxiv_id(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace quilo::ingest::meta
