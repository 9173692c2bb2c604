// Headings, caption labels and the joining of lines into paragraphs.

#include <gtest/gtest.h>

#include <chrono>

#include "quilo/ingest/pdf/text_rules.hpp"

namespace quilo::ingest {
namespace {

TEST(CaptionLabel, NormalisesTheKindAndKeepsTheNumber) {
  struct Case {
    const char* text;
    std::optional<std::string> label;
  };
  for (const Case& k :
       {Case{"Fig. 3: Results", "Figure 3"}, Case{"  Figure 12. The set-up", "Figure 12"},
        Case{"FIGURE 2", "Figure 2"}, Case{"fig 7", "Figure 7"}, Case{"TABLE IV", "Table IV"},
        Case{"Table 1: Counts", "Table 1"}, Case{"Tab. 2", std::nullopt}, Case{"table iv", std::nullopt},
        Case{"Figures 3 and 4", std::nullopt}, Case{"Figure 1234", std::nullopt},
        Case{"Figure12a", std::nullopt}, Case{"A Figure 3", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(caption_label(k.text), k.label) << k.text;
  }
}

TEST(Heading, SectionNamesNumbersSizesAndBoldness) {
  struct Case {
    const char* text;
    float size;
    bool bold;
    bool by_size;
    bool heading;
  };
  const float body = 10;
  for (const Case& k : {
           // Section names, whatever their size.
           Case{"Introduction", 10, false, false, true},
           Case{"3 Results", 10, false, false, true},
           Case{"IV. Discussion", 10, false, false, true},
           Case{"Appendix B", 10, false, false, true},
           Case{"2.1 Related Work", 10, false, false, true},
           Case{"ACKNOWLEDGEMENTS", 10, false, false, true},
           // A final full stop keeps a section name from the name rule...
           Case{"Introduction.", 10, false, false, false},
           // ...but not from the size rule.
           Case{"Introduction.", 12, false, true, true},
           // Other short lines: by size when permitted (1.15 × body), or bold and numbered.
           Case{"Our Approach", 11.6f, false, true, true},
           Case{"Our Approach", 11.4f, false, true, false},
           Case{"Our Approach", 14, false, false, false},
           Case{"2.1 Data Sets", 10, true, false, true},
           Case{"2.1 data sets", 10, true, false, false},
           Case{"B. Training", 10, true, false, true},
           Case{"Data Sets", 10, true, false, false},
           Case{"2.1 Data Sets", 10, false, false, false},
           // Never headings.
           Case{"one two three four five six seven eight nine ten eleven twelve thirteen", 14, true, true,
                false},
           Case{"one two three four five six seven eight nine ten eleven twelve", 14, false, true, true},
           Case{"However,", 14, false, true, false},
           Case{"12.3 (4)", 14, false, true, false},
           Case{"Figure 2. Results of the ablation", 14, true, true, false},
           Case{"Table 3", 14, true, true, false},
           Case{"It.", 14, false, true, false},
           Case{"ab", 14, false, true, false},
       }) {
    TextLine line{k.text, 0, 0, 100, 10, k.size, k.bold};
    EXPECT_EQ(is_heading(line, body, k.by_size), k.heading) << k.text << " size " << k.size;
  }
  const std::string ninety(90, 'x');
  EXPECT_TRUE(is_heading(TextLine{ninety, 0, 0, 1, 1, 14, false}, body, true));
  EXPECT_FALSE(is_heading(TextLine{ninety + "y", 0, 0, 1, 1, 14, false}, body, true));
}

TEST(JoinLines, HyphensAtLineEnds) {
  struct Case {
    const char* paragraph;
    const char* line;
    const char* joined;
  };
  for (const Case& k :
       {Case{"", "  first line ", "first line"}, Case{"An exam-", "ple of", "An example of"},
        Case{"state-of-the-", "art methods", "state-of-the-art methods"},
        Case{"page 12-", "13", "page 12- 13"}, Case{"Smith-", "Jones", "Smith- Jones"},
        Case{"a soft\u00ADhy\u00AD", "phen", "a soft\u00ADhyphen"},
        Case{"a Unicode hy\u2010", "phen", "a Unicode hyphen"}, Case{"é\u2010", "tude", "étude"},
        Case{"-", "dash", "- dash"}, Case{"results -", "then more", "results - then more"},
        Case{"plain", "text", "plain text"}, Case{"ends here.", "Next", "ends here. Next"},
        Case{"co-", "écrit", "coécrit"}}) {
    std::string buffer = k.paragraph;
    push_text_line(buffer, k.line);
    EXPECT_EQ(buffer, k.joined) << k.paragraph << " + " << k.line;
  }
}

TEST(JoinLines, LongParagraphsStayLinear) {
  // Every line ends in a hyphen and goes on in lower case: one ever longer word.
  const auto start = std::chrono::steady_clock::now();
  std::string paragraph;
  for (int i = 0; i < 50'000; ++i) push_text_line(paragraph, "ab-");
  EXPECT_EQ(paragraph.size(), 2u * 50'000 + 1);
  std::string spaced;
  for (int i = 0; i < 50'000; ++i) push_text_line(spaced, "a bc-");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace quilo::ingest
