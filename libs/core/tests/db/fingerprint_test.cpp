#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "quilo/base/fs.hpp"
#include "quilo/core/fingerprint.hpp"
#include "test_util.hpp"

namespace quilo::core {
namespace {

std::string numbered_words(int n, std::string_view sep = " ") {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("{}w{}", i ? sep : "", i);
  return s;
}

TEST(Fingerprint, Fnv1aMatchesTheReferenceValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(Fingerprint, NeedsFortyWords) {
  EXPECT_EQ(compute_fingerprint(numbered_words(39)), std::nullopt);
  EXPECT_EQ(compute_fingerprint(""), std::nullopt);
  auto fp = compute_fingerprint(numbered_words(40));
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->runs, 38);
  EXPECT_EQ(fp->sketch.size(), 38u);
}

TEST(Fingerprint, RunsAreThreeLowerCasedWordsJoinedBySpaces) {
  // One word repeated: a single distinct run "ab ab ab".
  std::string text;
  for (int i = 0; i < 40; ++i) text += (i % 2 ? "AB, " : "ab\n");
  auto fp = compute_fingerprint(text);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->runs, 1);
  EXPECT_EQ(fp->sketch, std::vector<std::uint64_t>{fnv1a64("ab ab ab")});
}

TEST(Fingerprint, WordsFollowUnicodeLettersAndNumbers) {
  // Punctuation, symbols and invalid bytes separate; letters of any script and numbers of
  // any kind (fullwidth, fractions) join.
  const std::string messy =
      "ÉCOLE—Straße;\xff"
      "東京 ４５/½ co-op ";
  const std::string clean = "école straße 東京 ４５ ½ co op ";
  std::string a, b;
  for (int i = 0; i < 5; ++i) {
    a += messy + fmt::format("n{} ", i);
    b += clean + fmt::format("n{} ", i);
  }
  auto fa = compute_fingerprint(a);
  auto fb = compute_fingerprint(b);
  ASSERT_TRUE(fa.has_value());
  EXPECT_EQ(fa, fb);
  // The first run is exactly the first three lower-cased words.
  EXPECT_NE(std::find(fa->sketch.begin(), fa->sketch.end(), fnv1a64("école straße 東京")), fa->sketch.end());

  // Full lower-casing: one capital letter may become two characters.
  std::string dotted;
  for (int i = 0; i < 40; ++i) dotted += "İSTANBUL ";
  auto fd = compute_fingerprint(dotted);
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(fd->sketch, std::vector<std::uint64_t>{fnv1a64("i\u0307stanbul i\u0307stanbul i\u0307stanbul")});
}

TEST(Fingerprint, SketchKeepsTheSmallest256Ascending) {
  auto fp = compute_fingerprint(numbered_words(400, " ... "));
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->runs, 398);
  std::vector<std::uint64_t> all;
  for (int i = 0; i + 2 < 400; ++i) all.push_back(fnv1a64(fmt::format("w{} w{} w{}", i, i + 1, i + 2)));
  std::sort(all.begin(), all.end());
  all.resize(256);
  EXPECT_EQ(fp->sketch, all);
}

TEST(Fingerprint, SimilarityAndStoredForm) {
  auto a = *compute_fingerprint(numbered_words(300));
  auto b = *compute_fingerprint(numbered_words(300));
  auto other = *compute_fingerprint(numbered_words(300, " x "));
  EXPECT_DOUBLE_EQ(fingerprint_similarity(a, b), 1.0);
  EXPECT_DOUBLE_EQ(fingerprint_similarity(a, other), 0.0);
  EXPECT_DOUBLE_EQ(fingerprint_similarity(Fingerprint{}, Fingerprint{}), 0.0);

  auto blob = sketch_to_blob(a.sketch);
  ASSERT_EQ(blob.size(), a.sketch.size() * 8);
  EXPECT_EQ(blob[0], static_cast<std::uint8_t>(a.sketch[0] & 0xff));  // little-endian
  EXPECT_EQ(sketch_from_blob(blob), a.sketch);
  EXPECT_EQ(sketch_from_blob(std::vector<std::uint8_t>{}), std::vector<std::uint64_t>{});
  EXPECT_EQ(sketch_from_blob(std::vector<std::uint8_t>(7)), std::nullopt);
}

TEST(HashFile, HashesWholeFilesAndReportsTheirSize) {
  const auto dir = testing::scratch_dir();
  std::ofstream(dir / "abc", std::ios::binary) << "abc";
  auto small = hash_file(dir / "abc");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(small->bytes, 3u);

  // Larger than one read block, not a multiple of it.
  std::string big(600001, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  std::ofstream(dir / "big", std::ios::binary) << big;
  auto large = hash_file(dir / "big");
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->hex, base::to_hex(base::sha256(big)));
  EXPECT_EQ(large->bytes, big.size());

  auto missing = hash_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CoreErrorKind::Io);
  EXPECT_EQ(missing.error().display(), "io error: No such file or directory");
}

}  // namespace
}  // namespace quilo::core

namespace quilo::core {
namespace {

TEST(CopyFileHashed, CopiesRenamesAndHashesWhatItCopied) {
  const auto dir = testing::scratch_dir();
  std::string content(300000, 'q');
  content += "tail";
  std::ofstream(dir / "in.pdf", std::ios::binary) << content;
  std::filesystem::create_directories(dir / "sources" / "id1");
  auto hex = copy_file_hashed(dir / "tmp.part", dir / "in.pdf", dir / "sources" / "id1", "paper.pdf");
  ASSERT_TRUE(hex.has_value()) << hex.error().display();
  EXPECT_EQ(*hex, base::to_hex(base::sha256(content)));
  EXPECT_EQ(base::read_file(dir / "sources" / "id1" / "paper.pdf").value_or(""), content);
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp.part"));
  EXPECT_EQ(hash_file(dir / "sources" / "id1" / "paper.pdf")->hex, *hex);

  // A missing target folder fails at the rename; the temporary copy stays for the caller.
  auto failed = copy_file_hashed(dir / "tmp2.part", dir / "in.pdf", dir / "nowhere", "paper.pdf");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CoreErrorKind::Io);
  EXPECT_TRUE(std::filesystem::exists(dir / "tmp2.part"));

  auto missing = copy_file_hashed(dir / "tmp3.part", dir / "absent.pdf", dir, "x.pdf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "io error: No such file or directory");
}

}  // namespace
}  // namespace quilo::core
