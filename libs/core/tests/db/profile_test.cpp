#include <gtest/gtest.h>

#include <fstream>

#include "quilo/base/fs.hpp"
#include "quilo/core/profile.hpp"
#include "test_util.hpp"

namespace quilo::core {
namespace {

Profile ada() {
  return Profile{
      "quilo:ada@example.org",       "ada@example.org", "Ada", false, "2025-03-01T10:20:30.123456Z",
      "2025-03-01T10:20:30.123456Z", std::nullopt};
}

TEST(Profile, StoredAsCompactJsonInFieldOrder) {
  Profile p = ada();
  EXPECT_EQ(
      profile_to_json(p),
      R"({"subject":"quilo:ada@example.org","email":"ada@example.org","name":"Ada","name_confirmed":false,)"
      R"("created_at":"2025-03-01T10:20:30.123456Z","last_sign_in_at":"2025-03-01T10:20:30.123456Z","onboarded_at":null})");
  p.subject.clear();
  p.onboarded_at = "2025-03-02T00:00:00.000000Z";
  EXPECT_TRUE(profile_to_json(p).starts_with(R"({"email":)"));

  const auto file = testing::scratch_dir() / "profile.json";
  ASSERT_TRUE(save_profile(file, p).has_value());
  EXPECT_EQ(load_profile(file).value(), p);
}

TEST(Profile, LoadTellsMissingFromBroken) {
  const auto dir = testing::scratch_dir();
  EXPECT_EQ(load_profile(dir / "profile.json").value(), std::nullopt);

  std::ofstream(dir / "profile.json") << R"({"email":"a@b.c","name":"A"})";
  auto partial = load_profile(dir / "profile.json");
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().kind, CoreErrorKind::Invalid);
  EXPECT_TRUE(partial.error().display().starts_with("invalid input: profile.json: "))
      << partial.error().display();

  std::ofstream(dir / "profile.json") << "{not json";
  auto broken = load_profile(dir / "profile.json");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text.starts_with("profile.json: ")) << broken.error().text;

  // A folder where the file should be cannot be read.
  auto unreadable = load_profile(dir);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, CoreErrorKind::Io);
}

TEST(Profile, SignInKeepsTheSameSubjectAndReplacesAnother) {
  const auto file = testing::scratch_dir() / "profile.json";
  auto first = sign_in_profile(file, "quilo:ada@example.org", "ada@example.org", "  Ada \n Lovelace ");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "Ada Lovelace");
  EXPECT_FALSE(first->name_confirmed);
  EXPECT_EQ(first->created_at, first->last_sign_in_at);

  auto onboarded = mark_onboarded(file);
  ASSERT_TRUE(onboarded.has_value());
  ASSERT_TRUE(onboarded->onboarded_at.has_value());
  EXPECT_EQ(mark_onboarded(file)->onboarded_at, onboarded->onboarded_at);  // first time kept

  auto again = sign_in_profile(file, "quilo:ada@example.org", "ada@new.example", "   ");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->email, "ada@new.example");
  EXPECT_EQ(again->name, "Ada Lovelace");  // a blank name changes nothing
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_EQ(again->onboarded_at, onboarded->onboarded_at);

  auto other = sign_in_profile(file, "quilo:bob@example.org", "bob@example.org", "Bob");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->name, "Bob");
  EXPECT_EQ(other->onboarded_at, std::nullopt);
  EXPECT_EQ(load_profile(file).value(), *other);

  auto none = mark_onboarded(file.parent_path() / "absent.json");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "not found: profile");
}

TEST(Profile, EachProfileHasItsOwnLibraryFolder) {
  EXPECT_EQ(library_scope_folder("ada@example.org"), "3JLq9thfe_F00WLjw5H7sI");
  EXPECT_EQ(profile_library_dir("/data", "ada@example.org"), "/data/users/3JLq9thfe_F00WLjw5H7sI");
  EXPECT_NE(library_scope_folder("bob@example.org"), library_scope_folder("ada@example.org"));
}

TEST(Profile, OpenProfileDbOpensTheSignedInLibraryOnce) {
  const auto root = testing::scratch_dir();
  LibrarySlot slot(root);
  const auto file = profile_path(root);

  auto none = open_profile_db(file, slot);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, CoreErrorKind::NotFound);
  EXPECT_EQ(none.error().display(), "not found: signed-in profile");
  EXPECT_FALSE(std::filesystem::exists(root / "users"));

  ASSERT_TRUE(save_profile(file, ada()).has_value());
  auto a1 = open_profile_db(file, slot);
  ASSERT_TRUE(a1.has_value()) << a1.error().display();
  EXPECT_EQ(a1->dir(), profile_library_dir(root, "ada@example.org"));
  EXPECT_TRUE(std::filesystem::exists(a1->file()));
  auto a2 = open_profile_db(file, slot);
  ASSERT_TRUE(a2.has_value());
  EXPECT_TRUE(a2->same_handle(*a1));

  Profile bob = ada();
  bob.subject = "quilo:bob@example.org";
  bob.email = "bob@example.org";
  ASSERT_TRUE(save_profile(file, bob).has_value());
  auto b = open_profile_db(file, slot);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->same_handle(*a1));
  EXPECT_EQ(b->dir(), profile_library_dir(root, "bob@example.org"));
  ASSERT_TRUE(slot.cached().has_value());
  EXPECT_TRUE(slot.cached()->same_handle(*b));

  std::ofstream(file) << "[]";
  auto broken = open_profile_db(file, slot);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, CoreErrorKind::Invalid);
}

TEST(Profile, SignInCollapsesEveryKindOfWhiteSpaceInTheName) {
  const auto file = testing::scratch_dir() / "profile.json";
  auto first = sign_in_profile(file, "quilo:ada@example.org", "ada@example.org",
                               "\u3000Ada\u00a0\u2003Lovelace\u2028");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "Ada Lovelace");
  // A name of non-ASCII white space alone is blank and leaves the stored name.
  auto again = sign_in_profile(file, "quilo:ada@example.org", "ada@example.org", "\u00a0\u3000");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, "Ada Lovelace");
}

}  // namespace
}  // namespace quilo::core
