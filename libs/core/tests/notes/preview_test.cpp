// Note previews, the search without ASCII case and excerpts.

#include "quilo/core/notes/preview.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilo::core {
namespace {

TEST(NotePreview, MarkdownBecomesOneLineOfPlainText) {
  struct Case {
    std::string body;
    std::string preview;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\n  ", ""},
      {"#\n> \n---\n***\n- \n", ""},
      {"# Reading list\n\n- Read **Smith** and [[Jones 2020]]\n> quote with `code`\n",
       "Reading list Read Smith and Jones 2020 quote with code"},
      {"See [[Alpha|the first]] and [[Beta#Intro]]", "See Alpha|the first and Beta#Intro"},
      {"Windows\r\nline\r\n", "Windows line"},
      // Only the marks at a line's start go; list numbers and task boxes stay.
      {"1. one\n- [ ] task", "1. one [ ] task"},
      {"__bold__ ~~gone~~ snake_case ~tilde", "bold gone snake_case ~tilde"},
      {"a *b* c", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(note_preview(c.body), c.preview) << c.body;
}

TEST(NotePreview, CutsAfter140CharactersWithAnEllipsis) {
  std::string exact(140, 'x');
  EXPECT_EQ(note_preview(exact), exact);

  std::string longer = std::string(139, 'y') + "\u00e9z";  // 141 characters, one of them two bytes
  EXPECT_EQ(note_preview(longer), std::string(139, 'y') + "\u00e9\u2026");

  // White space before the cut is trimmed before the ellipsis.
  std::string spaced = std::string(138, 'a') + "  bbb";
  EXPECT_EQ(note_preview(spaced), std::string(138, 'a') + "\u2026");
}

TEST(FindIgnoringAsciiCase, ComparesAsciiLettersWithoutCase) {
  struct Case {
    std::string text, needle;
    std::optional<std::size_t> at;
  };
  const Case cases[] = {
      {"Graph Theory", "graph", 0},
      {"a GRAPH", "Graph", 2},
      {"\u00c9cole", "\u00e9cole", std::nullopt},  // an accented capital is not its small letter
      {"caf\u00e9 Caf\u00e9", "CAF\u00e9", 0},
      {"text", "", std::nullopt},
      {"ab", "abc", std::nullopt},
      {"\u00e9\u00e9", "\xa9", std::nullopt},  // never inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(find_ignoring_ascii_case(c.text, c.needle), c.at) << c.text;
}

TEST(NoteExcerpt, WindowAroundThePosition) {
  EXPECT_EQ(note_excerpt("short   note\n\nwith lines", 0), "short note with lines");

  std::string body;
  for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
  std::string excerpt = note_excerpt(body, 100);
  EXPECT_EQ(excerpt, "\u2026" + body.substr(40, 200) + "\u2026");

  // Exactly 60 characters before the position: the window starts the text, no mark.
  EXPECT_EQ(note_excerpt(body.substr(0, 100), 60), body.substr(0, 100));
  EXPECT_EQ(note_excerpt(body.substr(0, 100), 61), "\u2026" + body.substr(1, 99));
  // The end of the text is a valid position.
  EXPECT_EQ(note_excerpt(body.substr(0, 70), 70), "\u2026" + body.substr(10, 60));
}

TEST(NoteExcerpt, CountsCharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += "\u00e9";  // two bytes each
  std::string excerpt = note_excerpt(body, 70 * 2);
  std::string expected = "\u2026";
  for (int i = 10; i < 100; ++i) expected += "\u00e9";
  EXPECT_EQ(excerpt, expected);
}

}  // namespace
}  // namespace quilo::core
