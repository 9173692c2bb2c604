#include <gtest/gtest.h>

#include "quilo/ingest/steps/section.hpp"

namespace quilo::ingest {
namespace {

struct Case {
  std::string name;
  std::string title;
  std::string file;
  std::string text;
  std::optional<std::string> owner;
  std::vector<std::string> authors;
  LibrarySection section;
};

TEST(ClassifySection, SortsDocumentsIntoTheFourSections) {
  const std::string paper = "Abstract\nWe measure sand in rivers.\nKeywords: sand, rivers\n1 Introduction\n";
  const std::vector<Case> cases = {
      {"a CV by its file name", "Some title", "CV_2024.pdf", paper, std::nullopt, {}, LibrarySection::Other},
      {"a r\u00e9sum\u00e9 in the title", "My Resume", "", "", std::nullopt, {}, LibrarySection::Other},
      {"resume spelled with accents",
       "R\u00e9sum\u00e9 2024",
       "",
       "",
       std::nullopt,
       {},
       LibrarySection::Other},
      {"a CV by its sections",
       "Jane",
       "",
       "Education\nExperience\nSkills\n",
       std::nullopt,
       {},
       LibrarySection::Other},
      {"experience and skills alone",
       "Jane",
       "",
       "Experience\nSkills\n",
       std::nullopt,
       {},
       LibrarySection::Paper},
      {"experience and skills with contact",
       "Jane",
       "",
       "jane@example.org\nPhone 123\nExperience\nSkills\n",
       std::nullopt,
       {},
       LibrarySection::Other},
      {"a letter",
       "To the editor",
       "",
       "Dear Editor,\nPlease consider our paper.\nSincerely,\nJane",
       std::nullopt,
       {},
       LibrarySection::Other},
      {"a letter with front matter",
       "To the editor",
       "",
       "Dear Editor,\nKeywords: sand\nPlease consider our paper.\nSincerely,\nJane",
       std::nullopt,
       {},
       LibrarySection::Paper},
      {"a syllabus with an abstract",
       "Rivers 101",
       "",
       "Abstract\nOffice hours: Monday\nGrading policy: exams\nMidterm in week 6\n",
       std::nullopt,
       {},
       LibrarySection::Course},
      {"two course phrases and an abstract",
       "Rivers 101",
       "",
       "Abstract\nOffice hours: Monday\nMidterm\n",
       std::nullopt,
       {},
       LibrarySection::Paper},
      {"two course phrases",
       "Rivers 101",
       "",
       "Office hours: Monday\nMidterm\n",
       std::nullopt,
       {},
       LibrarySection::Course},
      {"lecture notes by name",
       "",
       "Lecture 3 notes.pdf",
       "The river flows.",
       std::nullopt,
       {},
       LibrarySection::Course},
      {"a course name never wins over front matter",
       "",
       "Lecture 3 notes.pdf",
       paper,
       std::nullopt,
       {},
       LibrarySection::Paper},
      {"a rebuttal", "Rebuttal", "", paper, std::nullopt, {}, LibrarySection::Mine},
      {"a reply to reviewers",
       "Reply",
       "",
       "Response to reviewers\nWe thank them.",
       std::nullopt,
       {},
       LibrarySection::Mine},
      {"thanks to the reviewers",
       "Paper",
       "",
       "The authors would like to thank the anonymous reviewers.",
       std::nullopt,
       {},
       LibrarySection::Mine},
      {"the owner named in the text",
       "Sand",
       "",
       "Sand in rivers\nJane Doe\nUniversity",
       "Jane Doe",
       {},
       LibrarySection::Mine},
      {"the owner's name turned round",
       "Sand",
       "",
       "Sand in rivers by Doe, Jane",
       "Jane Doe",
       {},
       LibrarySection::Mine},
      {"a plural of the surname",
       "Sand",
       "",
       "Sand in rivers by Jane Does",
       "Jane Doe",
       {},
       LibrarySection::Mine},
      {"a doubled word is no name",
       "Sand",
       "",
       "Sand in rivers by Doe Doe",
       "Jane Doe",
       {},
       LibrarySection::Paper},
      {"a one-word owner", "Sand", "", "Sand in rivers by Jane Doe", "Jane", {}, LibrarySection::Paper},
      {"the owner among the authors",
       "Sand",
       "",
       paper,
       "Jane Doe",
       {"Smith, Ann", "Doe, Jane"},
       LibrarySection::Mine},
      {"another author", "Sand", "", paper, "Jane Doe", {"John Doe"}, LibrarySection::Paper},
      {"nothing at all", "A plain title", "", "", std::nullopt, {}, LibrarySection::Paper},
  };
  for (const auto& c : cases) {
    auto owner = c.owner ? std::optional<std::string_view>(*c.owner) : std::nullopt;
    EXPECT_EQ(library_section_text(classify_section(c.title, c.file, c.text, owner, c.authors)),
              library_section_text(c.section))
        << c.name;
  }
}

TEST(ClassifySection, LooksOnlyAtTheFirstThreeThousandCharacters) {
  std::string text(3100, 'x');
  text += " office hours midterm";
  EXPECT_EQ(classify_section("Notes", "", text, std::nullopt, {}), LibrarySection::Paper);
  std::string near(2900, 'x');
  near += " office hours midterm";
  EXPECT_EQ(classify_section("Notes", "", near, std::nullopt, {}), LibrarySection::Course);
}

}  // namespace
}  // namespace quilo::ingest
