#include "quilo/ingest/latex/latex.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "library_fixture.hpp"
#include "quilo/base/text.hpp"
#include "quilo/ingest/latex/latex_step.hpp"
#include "quilo/ingest/words.hpp"

namespace quilo::ingest::latex {
namespace {

namespace fs = std::filesystem;

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

TEST(LatexScanner, ReadGroup) {
  struct Case {
    std::string input;
    std::optional<std::string> group;
    std::size_t pos_after;
  };
  const Case cases[] = {
      {"  {Intro \\{x\\}}rest", "Intro \\{x\\}", 15},
      {"{a{b}c}", "a{b}c", 7},
      {"[opt]{x}", std::nullopt, 0},
      {"{unclosed", "unclosed", 9},
      {"{}", "", 2},
      {" \t ", std::nullopt, 3},
      {"", std::nullopt, 0},
      {"\n{x}", std::nullopt, 0},
      {"{ends with \\", "ends with \\", 12},
  };
  for (const auto& c : cases) {
    auto scanner = LatexScanner::from_utf8(c.input);
    auto group = scanner.read_group();
    EXPECT_EQ(group ? std::optional<std::string>(utf8(*group)) : std::nullopt, c.group) << c.input;
    EXPECT_EQ(scanner.pos, c.pos_after) << c.input;
  }
}

TEST(LatexText, FragmentsAreOneLine) {
  EXPECT_EQ(latex_fragment_text(U"The \\emph{Big} Idea~2"), "The Big Idea 2");
  EXPECT_EQ(latex_fragment_text(U""), "");
  EXPECT_EQ(latex_fragment_text(U"\\\\ \\\\ \n\n"), "");
  EXPECT_EQ(latex_fragment_text(U"Caf\\'e  na\\\"{\\i}ve \\textbf{bold}\\label{x}"),
            "Caf\xC3\xA9 na\xC3\xAFve bold");
}

std::vector<LatexPiece> pieces(std::string_view source) {
  auto scanner = LatexScanner::from_utf8(source);
  std::vector<LatexPiece> out;
  while (auto p = latex_to_text(scanner)) out.push_back(*p);
  return out;
}

TEST(LatexText, SectionsAndTextPieces) {
  auto got = pieces(
      "Intro text % a comment\n"
      "more.\\section*[short]{Methods and \\emph{Data}}\\label{sec:m}\n"
      "We used $x^2 + y$ and \\[ \\int f \\] plus \\cite{a,b} and Fig.~\\ref{f}.\n"
      "\\begin{equation} E = mc^2 \\end{equation}\n"
      "\\begin{itemize}\\item First \\item[b)] Second\\end{itemize}\n"
      "\\subsection{Results}``Quoted''---dash--range \\% done\\\\ next\n"
      "\\begin{verbatim}\nraw \\textbf{kept}\n\\end{verbatim}");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_FALSE(got[0].heading);
  EXPECT_EQ(text::collapse_white_space(got[0].text), "Intro text more.");
  EXPECT_TRUE(got[1].heading);
  EXPECT_EQ(got[1].text, "Methods and Data");
  EXPECT_EQ(text::collapse_white_space(got[2].text), "We used and plus and Fig. . - First - Second");
  EXPECT_TRUE(got[3].heading);
  EXPECT_EQ(got[3].text, "Results");
  EXPECT_NE(got[4].text.find("\xE2\x80\x9CQuoted\xE2\x80\x9D\xE2\x80\x94"
                             "dash\xE2\x80\x93range % done\n next"),
            std::string::npos);
  EXPECT_NE(got[4].text.find("raw \\textbf{kept}"), std::string::npos);
}

TEST(LatexText, HostileNestingAndUnclosedInput) {
  std::string nested;
  for (int i = 0; i < 20'000; ++i) nested += "\\section{";
  nested += "deep";
  auto got = pieces(nested);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].heading);
  EXPECT_NE(got[0].text.find("deep"), std::string::npos);
  EXPECT_FALSE(pieces("$ never closed " + std::string(100'000, 'x')).empty());
  EXPECT_TRUE(pieces("\\begin{equation} never closed").size() <= 1);
}

TEST(Words, CountWords) {
  EXPECT_EQ(count_words("a \xE2\x80\x94 b"), 2u);
  EXPECT_EQ(count_words("  "), 0u);
  EXPECT_EQ(count_words("x1 ... ;"), 1u);
  EXPECT_EQ(count_words("12% of \xCE\xB1\xCE\xB2"), 3u);
  EXPECT_EQ(count_words(""), 0u);
}

class LatexProjectTest : public testing::LibraryTest {
 protected:
  void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // A draft with its own-work source row, as the draft records keep it.
  std::string add_draft(const fs::path& path, std::string_view kind, std::optional<std::string> main) {
    std::string id = base::new_uuid_v7();
    auto r = db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
      QUILO_TRY(c.execute(
          "INSERT INTO sources (id, kind, title, file_path, storage_mode, origin, is_own_work, added_at) "
          "VALUES (?1, 'draft', 'My thesis', ?2, 'link', 'draft', 1, '2026-01-01T00:00:00.000000Z')",
          id, path.string()));
      QUILO_TRY(
          c.execute("INSERT INTO drafts (id, kind, title, path, main_file, engine, source_id, created_at, "
                    "updated_at) VALUES (?1, ?2, 'My thesis', ?3, ?4, NULL, ?1, 'x', 'x')",
                    id, kind, path.string(), main));
      return {};
    });
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
};

TEST_F(LatexProjectTest, FollowsInputsOnceAndStaysInTheFolder) {
  fs::path project = dir() / "thesis";
  write(dir() / "secret.tex", "SECRET TEXT");
  write(project / "main.tex",
        "\\documentclass{article}\\usepackage{amsmath}\\title{Preamble}\n"
        "\\begin{document}\\maketitle\n"
        "Opening words.\n"
        "\\input{chapters/intro}\n"
        "% \\input{chapters/commented}\n"
        "\\include{chapters/results.tex}\n"
        "\\input{missing}\\input{../secret}\\input{/etc/hostname}\n"
        "\\end{document}\nAfter the end.");
  write(project / "chapters" / "intro.tex", "\\section{Introduction}\nIntro text. \\input{chapters/loop}\n");
  write(project / "chapters" / "loop.tex", "Loop text. \\input{chapters/intro}\n");
  write(project / "chapters" / "results.tex", "\\section{Results}\nResults text.\n");
  write(project / "chapters" / "commented.tex", "COMMENTED");

  auto segments = latex_segments(read_latex_project(project, project / "main.tex"));
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].heading, std::nullopt);
  EXPECT_EQ(segments[0].text, "Opening words.");
  EXPECT_EQ(segments[1].heading, "Introduction");
  EXPECT_EQ(segments[1].anchor, "0");
  EXPECT_EQ(segments[1].text, "Intro text. Loop text.");
  EXPECT_EQ(segments[2].heading, "Results");
  EXPECT_EQ(segments[2].anchor, "1");
  EXPECT_EQ(segments[2].text, "Results text.");
  for (const auto& s : segments) {
    EXPECT_EQ(s.kind, core::SegmentKind::Section);
    EXPECT_EQ(s.text.find("SECRET"), std::string::npos);
    EXPECT_EQ(s.text.find("COMMENTED"), std::string::npos);
    EXPECT_EQ(s.text.find("Preamble"), std::string::npos);
    EXPECT_EQ(s.text.find("After the end"), std::string::npos);
  }
}

TEST_F(LatexProjectTest, StepStoresSegmentsAndTodaysWordCount) {
  fs::path project = dir() / "paper";
  write(project / "paper.tex",
        "\\documentclass{article}\\begin{document}\\section{One}Two words.\\end{document}");
  write(project / "notes.tex", "not the main file");
  std::string id = add_draft(project, "latex", std::nullopt);
  LatexStep step;
  auto r = step.run(context(id));
  ASSERT_TRUE(r) << r.error().display();
  auto segs = segments(id);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].heading, "One");
  EXPECT_EQ(segs[0].text, "Two words.");
  EXPECT_EQ(value<std::int64_t>("SELECT words FROM writing_days WHERE draft_id = ?1 AND day = ?2", id,
                                local_day_today()),
            3);
  EXPECT_EQ(source(id).text_status, "ok");

  // A later count the same day replaces the earlier one.
  write(project / "paper.tex",
        "\\documentclass{article}\\begin{document}Now four words here.\\end{document}");
  ASSERT_TRUE(step.run(context(id)));
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM writing_days WHERE draft_id = ?1", id), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT words FROM writing_days WHERE draft_id = ?1", id), 4);
}

TEST_F(LatexProjectTest, WordDraftsGoThroughTheWordReader) {
  fs::path file = dir() / "essay.docx";
  write(file, "PK");
  std::string id = add_draft(file, "docx", std::nullopt);
  auto without = LatexStep().run(context(id));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind, core::CoreErrorKind::Invalid);

  LatexStep step([&](const fs::path& p) -> core::Result<std::vector<core::Segment>> {
    EXPECT_EQ(p, file);
    return std::vector<core::Segment>{
        {core::SegmentKind::Section, {}, {}, {}, "0", "Intro", "Five words in this essay."}};
  });
  ASSERT_TRUE(step.run(context(id)));
  EXPECT_EQ(value<std::int64_t>("SELECT words FROM writing_days WHERE draft_id = ?1", id), 6);
}

TEST_F(LatexProjectTest, AFolderWithoutMainFileIsUnreadable) {
  fs::path project = dir() / "empty";
  write(project / "a.tex", "x");
  write(project / "b.tex", "y");
  std::string id = add_draft(project, "latex", std::nullopt);
  auto r = LatexStep().run(context(id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::CoreErrorKind::Unreadable);
  EXPECT_EQ(r.error().text, "Quilo couldn't find the main .tex file of empty.");
}

}  // namespace
}  // namespace quilo::ingest::latex
