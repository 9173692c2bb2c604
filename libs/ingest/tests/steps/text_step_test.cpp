#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "ocr_fixture.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/steps/chunk_step.hpp"
#include "quilo/ingest/steps/language.hpp"
#include "quilo/ingest/steps/text_step.hpp"

namespace quilo::ingest {
namespace {

struct Seg {
  std::optional<std::string> heading;
  std::optional<std::string> anchor;
  std::string text;
  friend bool operator==(const Seg&, const Seg&) = default;
};

std::vector<Seg> segs(std::string_view bytes) {
  const Extracted e = text_to_segments(bytes);
  EXPECT_EQ(e.fields.text_status, "ok");
  EXPECT_TRUE(e.figures.empty());
  EXPECT_FALSE(e.fields.title || e.fields.authors_json || e.fields.page_count || e.fields.doi);
  std::vector<Seg> out;
  for (const auto& s : e.segments) {
    EXPECT_EQ(s.kind, core::SegmentKind::Section);
    EXPECT_FALSE(s.page || s.start_ms || s.end_ms);
    out.push_back({s.heading, s.anchor, s.text});
  }
  return out;
}

void PrintTo(const Seg& s, std::ostream* os) {
  *os << "{" << s.heading.value_or("-") << ", " << s.anchor.value_or("-") << ", \"" << s.text << "\"}";
}

TEST(TextToSegments, CutsAtMarkdownHeadings) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Seg> segments;
  };
  const std::vector<Case> cases = {
      {"the example",
       "Intro line\r\n# Methods #\r\nWe did X.\r\n\r\n## Results\r\n",
       {{std::nullopt, std::nullopt, "Intro line"}, {"Methods", "0", "We did X."}}},
      {"empty", "", {}},
      {"only white space", " \n\t\n  \n", {}},
      {"not headings",
       "#Title\n####### Seven\n    # Four spaces\n#\n## ##\n",
       {{std::nullopt, std::nullopt, "#Title\n####### Seven\n    # Four spaces\n#\n## ##"}}},
      {"three spaces and a tab",
       "   # Three spaces\ntext\n#\tTabbed\nmore",
       {{"Three spaces", "0", "text"}, {"Tabbed", "1", "more"}}},
      {"closing marks", "## Methods ##\na\n## Methods##\nb", {{"Methods", "0", "a"}, {"Methods", "1", "b"}}},
      {"fences",
       "```\n# Not a heading\n~~~\n# Heading\nx",
       {{std::nullopt, std::nullopt, "```\n# Not a heading\n~~~"}, {"Heading", "0", "x"}}},
      {"indented fence",
       "  ~~~ python\n# inside\n  ```\n",
       {{std::nullopt, std::nullopt, "  ~~~ python\n# inside\n  ```"}}},
      {"two headings in a row", "# One\n# Two\ntext", {{"Two", "1", "text"}}},
      {"indentation of the first line stays",
       "\n\n   indented\nline   \n\n",
       {{std::nullopt, std::nullopt, "   indented\nline"}}},
      {"a lone carriage return at a line end",
       "a\r\r\n# H\r\nb\r",
       {{std::nullopt, std::nullopt, "a"}, {"H", "0", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(segs(c.bytes), c.segments) << c.name;
}

TEST(TextToSegments, WindowsLineEndsGiveTheSameSegments) {
  const std::string unix_text = "Lead\n\n# A\none\ntwo\n\n## B\nthree\n";
  std::string windows;
  for (char c : unix_text) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(segs(windows), segs(unix_text));
}

std::string utf16(std::u16string_view text, bool little, bool mark) {
  std::string out;
  if (mark) out += little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t u : text) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

TEST(DecodeTextFile, ReadsTheByteOrderMark) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"UTF-8 with a mark",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "caf\u00e9"},
      {"UTF-8 without", "caf\xC3\xA9", "caf\u00e9"},
      {"a second mark is text", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\ufeffx"},
      {"UTF-16 little-endian", utf16(u"caf\u00e9 \U0001F600", true, true), "caf\u00e9 \U0001F600"},
      {"UTF-16 big-endian", utf16(u"caf\u00e9 \U0001F600", false, true), "caf\u00e9 \U0001F600"},
      {"UTF-16 without its mark is read as UTF-8", utf16(u"ab", true, false), std::string("a\0b\0", 4)},
      {"an unpaired surrogate",
       utf16(u"a\xD800"
             u"b",
             true, true),
       "a\ufffdb"},
      {"a lone low surrogate", utf16(u"\xDC00z", false, true), "\ufffdz"},
      {"an odd last byte", utf16(u"ab", true, true) + "c", "ab\ufffd"},
      {"Windows-1252", "caf\xE9", "caf\ufffd"},
      {"a cut sequence", "\xE2\x82", "\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text_file(c.bytes), c.text) << c.name;
}

TEST(TextToSegments, AHugeFileIsOnePassAndAFileOfNoLettersIsText) {
  std::string huge;
  for (int i = 0; i < 20000; ++i) huge += "# Heading " + std::to_string(i) + "\nSome text of the section.\n";
  const auto out = text_to_segments(huge);
  ASSERT_EQ(out.segments.size(), 20000u);
  EXPECT_EQ(out.segments.back().anchor, "19999");
  EXPECT_EQ(segs("1234 5678\n!!!"), (std::vector<Seg>{{std::nullopt, std::nullopt, "1234 5678\n!!!"}}));
}

class TextStepTest : public testing::LibraryTest {
 protected:
  std::string add_file(std::optional<std::string> name, std::optional<std::string> bytes) {
    const std::string id = base::new_uuid_v7();
    std::optional<std::string> stored;
    if (name) stored = "sources/" + id + "/" + *name;
    if (name && bytes) ocr_support::write_file(dir() / *stored, *bytes);
    auto r = db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
      QUILO_TRY(
          c.execute("INSERT INTO sources (id, kind, title, file_path, storage_mode, origin, added_at) "
                    "VALUES (?1, 'text', 'notes', ?2, 'copy', 'upload', '2026-01-01T00:00:00.000000Z')",
                    id, stored));
      return {};
    });
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
};

TEST_F(TextStepTest, StoresTheSectionsAndClearsOldFigures) {
  const std::string id = add_file("notes.md", "\xFF\xFE" + utf16(u"Lead\n# Part\nBody", true, false));
  core::Figure old;
  old.id = base::new_uuid_v7();
  old.file_path = "figures/x.png";
  ASSERT_TRUE(core::replace_figures(db(), id, {old}));
  ASSERT_TRUE(core::replace_segments(db(), id, {core::Segment{.text = "old"}}));
  TextStep step;
  ASSERT_TRUE(step.run(context(id)));
  const auto stored = segments(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].text, "Lead");
  EXPECT_EQ(stored[1].heading, "Part");
  EXPECT_EQ(stored[1].anchor, "0");
  EXPECT_EQ(stored[1].text, "Body");
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM figures WHERE source_id = ?1", id), 0);
  EXPECT_EQ(value<std::string>("SELECT text_status FROM sources WHERE id = ?1", id), "ok");
  EXPECT_EQ(value<std::string>("SELECT title FROM sources WHERE id = ?1", id), "notes");
  EXPECT_EQ(step.stage(), kStageExtracting);
  EXPECT_TRUE(step.reads_text());

  // An empty file empties the source's text.
  ocr_support::write_file(dir() / ("sources/" + id + "/notes.md"), "");
  ASSERT_TRUE(step.run(context(id)));
  EXPECT_TRUE(segments(id).empty());
}

TEST_F(TextStepTest, FailsWithoutAFileOrWhenItCannotBeRead) {
  const std::string no_path = add_file(std::nullopt, std::nullopt);
  TextStep step;
  auto none = step.run(context(no_path));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "not found: file for source " + no_path);

  const std::string missing = add_file("gone.txt", std::nullopt);
  auto gone = step.run(context(missing));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, core::CoreErrorKind::Io);

  // A file past the bound is refused without being read.
  const std::string huge = add_file("huge.txt", "x");
  std::filesystem::resize_file(dir() / ("sources/" + huge + "/huge.txt"), kLargestTextFile + 1);
  auto refused = step.run(context(huge));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::CoreErrorKind::Unreadable);
  EXPECT_EQ(refused.error().display(), "This text file is too large to read: 64 MiB, more than 64 MiB.");

  // A PDF named .txt is read as text: its bytes decode with replacement characters.
  const std::string pdf =
      add_file("paper.txt", std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n"));
  ASSERT_TRUE(step.run(context(pdf)));
  const auto stored = segments(pdf);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].text.starts_with("%PDF-1.4\n%\ufffd"));
}

}  // namespace
}  // namespace quilo::ingest

namespace quilo::ingest {
namespace {

// Bytes of every kind through the whole text path: decoding, cutting, chunking and language.
TEST(HostileText, RandomBytesBecomeTextAndChunksWithoutFailing) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20; ++round) {
    std::string bytes(64 * 1024, '\0');
    for (char& b : bytes) {
      const std::uint64_t r = next();
      // Mostly line structure and marks, so that headings and fences occur.
      b = r % 5 == 0 ? "#`~ \n\r"[r % 6] : static_cast<char>(r >> 8);
    }
    if (round % 3 == 1) bytes.insert(0, "\xFF\xFE");
    if (round % 3 == 2) bytes.insert(0, "\xFE\xFF");
    const Extracted extracted = text_to_segments(bytes);
    for (const auto& s : extracted.segments) ASSERT_TRUE(text::is_valid_utf8(s.text));
    const auto chunks = cut_source_chunks(extracted.segments, "Title", EstimateCounter());
    for (const auto& c : chunks) ASSERT_LE(c.token_count, 600u);
    (void)detect_language(chunks);
  }
}

}  // namespace
}  // namespace quilo::ingest
