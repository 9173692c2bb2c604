#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "commands/commands.hpp"
#include "commands/groups.hpp"
#include "quilo/ipc/dispatch.hpp"

namespace quilo::desktop {
namespace {

std::set<std::string_view> declared_names() {
  std::set<std::string_view> names;
  std::apply(
      [&](const auto&... group) {
        (std::apply([&](const auto&... decl) { (names.insert(decl.name()), ...); }, group.commands), ...);
      },
      cmd::kGroups);
  return names;
}

TEST(CommandGroupsTest, EveryDeclaredCommandIsBoundAndNothingElse) {
  auto bound = cmd::build_command_table()->bound_names();
  EXPECT_FALSE(bound.empty());
  EXPECT_EQ(std::set<std::string_view>(bound.begin(), bound.end()), declared_names());
}

TEST(CommandGroupsTest, IndexNamesThatNoGroupBindsAnswerNotAvailable) {
  struct Capture : ipc::Responder {
    ipc::Rejection* out;
    explicit Capture(ipc::Rejection* o) : out(o) {}
    void resolve(ipc::Response) override { *out = "resolved"; }
    void reject(ipc::Rejection v) override { *out = std::move(v); }
  };
  auto table = cmd::build_command_table();
  ipc::Dispatcher dispatcher(table, asio::any_io_executor{});
  std::size_t unavailable = 0;
  for (const auto& entry : ipc::kCommandIndex) {
    if (table->find(entry.name)) continue;
    ipc::Rejection answer;
    ASSERT_TRUE(dispatcher.invoke(ipc::InvokeRequest{std::string(entry.name), Json::object(), nullptr,
                                                     std::make_unique<Capture>(&answer)}))
        << entry.name;
    Json expected = {
        {"kind", "internal"},
        {"message", "The command `" + std::string(entry.name) + "` is not available in this build."}};
    EXPECT_EQ(answer, expected) << entry.name;
    ++unavailable;
  }
  EXPECT_EQ(unavailable + table->bound_count(), ipc::kCommandCount);
}

TEST(CommandBindingsTest, DescribeWhatTheDeclarationsSay) {
  auto text = cmd::command_bindings();
  ASSERT_TRUE(text) << text.error();
  for (
      const char* expected : {
          "  ping: { args: { message: string }; result: PingReply };\n",
          "export interface PingReply {\n  message: string;\n  coreVersion: string;\n}\n",
          "  troubleshoot_record: { args: { area: string; message: string; detail?: string | null; provider?: "
          "string | null; fix: boolean }; result: null };\n",
          "  troubleshoot_take_pending: { args: Record<string, never>; result: Failure | null };\n",
          "export interface Failure {\n  at: string;\n  area: string;\n  message: string;\n  detail: string | "
          "null;\n  provider: string | null;\n}\n",
          "  update_pending: { args: Record<string, never>; result: string | null };\n",
          "  web_view_supported: { args: Record<string, never>; result: boolean };\n",
      })
    EXPECT_NE(text->find(expected), std::string::npos) << "missing:\n" << expected << "\nin:\n" << *text;
  // Exactly the declared commands are typed: the others are not callable through the bindings.
  auto declared = declared_names();
  for (const auto& entry : ipc::kCommandIndex) {
    bool typed = text->find("\n  " + std::string(entry.name) + ": { args: ") != std::string::npos;
    EXPECT_EQ(typed, declared.contains(entry.name)) << entry.name;
  }
}

}  // namespace
}  // namespace quilo::desktop
