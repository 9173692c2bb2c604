// The application context: its parts, the package version's parsing, and a constant that
// does not parse failing the build of the context with its name.
#include <gtest/gtest.h>

#include "quilo/gtk/context.hpp"

namespace quilo::gtk {
namespace {

TEST(Context, SemanticVersionsParseOrSayWhyNot) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> want;
  } cases[] = {
      {"0.3.4", SemanticVersion{0, 3, 4, "", ""}},
      {"1.20.300-alpha.1+build.007", SemanticVersion{1, 20, 300, "alpha.1", "build.007"}},
      {"1.0.0-x-y.0", SemanticVersion{1, 0, 0, "x-y.0", ""}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.3-é", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_semantic_version(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.error().empty());
    }
  }
}

TEST(Context, HoldsTheBuildsConfiguration) {
  EmbeddedFileTable files{};
  auto c = generate_context(files, ContextInputs{"0.3.4"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->package.name, "Quilo");
  EXPECT_EQ(c->package.version, (SemanticVersion{0, 3, 4, "", ""}));
  EXPECT_EQ(c->package.description, "Quilo: a local-first research library.");
  EXPECT_EQ(c->package.package_name, "quilo-desktop");
  EXPECT_EQ(c->development_server.href(), "http://localhost:1430/");
  EXPECT_EQ(c->main_window.label, "main");
  EXPECT_EQ(c->security.policy, interface_security().policy);
  EXPECT_EQ(c->access, &command_access_table());
  EXPECT_EQ(c->files, &files);
}

TEST(Context, AConstantThatDoesNotParseFailsTheContextWithItsName) {
  EmbeddedFileTable files{};
  auto bad_version = generate_context_on_own_thread(files, ContextInputs{"0.3"});
  ASSERT_FALSE(bad_version);
  EXPECT_TRUE(bad_version.error().starts_with("the generated context panicked during creation: "))
      << bad_version.error();
  EXPECT_NE(bad_version.error().find("package version"), std::string::npos) << bad_version.error();
  auto bad_server = generate_context_on_own_thread(files, ContextInputs{"0.3.4", "http://local host:1430/"});
  ASSERT_FALSE(bad_server);
  EXPECT_NE(bad_server.error().find("development server address"), std::string::npos) << bad_server.error();
  EXPECT_TRUE(generate_context_on_own_thread(files, ContextInputs{"0.3.4"}));
}

}  // namespace
}  // namespace quilo::gtk
