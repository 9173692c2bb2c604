#include "quilo/ingest/code/code_step.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "library_fixture.hpp"

namespace quilo::ingest::code {
namespace {

namespace fs = std::filesystem;

TEST(CodeSegments, LineWindowsCutAtBlankLines) {
  std::string text;
  for (int i = 1; i <= 130; ++i) text += (i == 50 ? std::string() : "line " + std::to_string(i)) + "\r\n";
  auto segs = code_file_segments("src/a b.cpp", text, 60);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].anchor, "src/a b.cpp#L1-50");
  EXPECT_EQ(segs[1].anchor, "src/a b.cpp#L51-110");
  EXPECT_EQ(segs[2].anchor, "src/a b.cpp#L111-130");
  EXPECT_EQ(segs[0].heading, "src/a b.cpp");
  EXPECT_TRUE(segs[0].text.starts_with("line 1\nline 2\n"));
  EXPECT_TRUE(segs[2].text.ends_with("line 130"));
  EXPECT_EQ(segs[0].kind, core::SegmentKind::Section);
  EXPECT_TRUE(code_file_segments("empty.py", "\n\n  \n", 60).empty());
}

class CodeFolderTest : public testing::LibraryTest {
 protected:
  void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
};

TEST_F(CodeFolderTest, ReadsTheUsersTextFilesOnly) {
  fs::path folder = dir() / "project";
  write(folder / "src" / "main.cpp", "int main() { return 0; }\n");
  write(folder / "README.md", "# Project\nWhat it does.\n");
  write(folder / "Makefile", "all:\n\tcc main.c\n");
  write(folder / ".git" / "config", "[core]\n");
  write(folder / ".env", "SECRET=1\n");
  write(folder / "node_modules" / "dep" / "index.js", "module.exports = 1;\n");
  write(folder / "build" / "out.c", "generated\n");
  write(folder / "logo.png", "\x89PNG");
  write(folder / "blob.c", std::string("int x;\0\0binary", 14));
  write(folder / "big.txt", std::string(2 * 1024 * 1024, 'x'));
  write(dir() / "outside" / "secret.py", "print('outside')\n");
  fs::create_directory_symlink(dir() / "outside", folder / "linked");
  std::string deep = "d";
  for (int i = 0; i < 25; ++i) deep += "/d";
  write(folder / deep / "deep.py", "x = 1\n");

  auto segs = code_folder_segments(folder);
  std::vector<std::string> headings;
  for (const auto& s : segs) headings.push_back(*s.heading);
  EXPECT_EQ(headings, (std::vector<std::string>{"Makefile", "README.md", "src/main.cpp"}));

  std::string id = base::new_uuid_v7();
  auto r = db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
    QUILO_TRY(c.execute(
        "INSERT INTO sources (id, kind, title, file_path, storage_mode, origin, is_own_work, added_at) "
        "VALUES (?1, 'code', 'project', ?2, 'link', 'code', 1, '2026-01-01T00:00:00.000000Z')",
        id, folder.string()));
    return {};
  });
  ASSERT_TRUE(r);
  CodeStep step;
  ASSERT_TRUE(step.run(context(id)));
  auto stored = segments(id);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].anchor, "src/main.cpp#L1-1");
  EXPECT_EQ(source(id).text_status, "ok");

  fs::remove_all(folder);
  auto gone = step.run(context(id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, core::CoreErrorKind::Unreadable);
  EXPECT_EQ(gone.error().text, "The code folder project isn't there any more.");
}

TEST_F(CodeFolderTest, LimitsHoldOnLargeFolders) {
  fs::path folder = dir() / "many";
  for (int i = 0; i < 40; ++i) write(folder / fmt::format("f{}.py", i), fmt::format("x = {}\n", i));
  CodeLimits limits;
  limits.max_files = 10;
  EXPECT_EQ(code_folder_segments(folder, limits).size(), 10u);
  limits.max_files = 100;
  limits.max_total_bytes = 30;
  EXPECT_LE(code_folder_segments(folder, limits).size(), 5u);
}

}  // namespace
}  // namespace quilo::ingest::code
