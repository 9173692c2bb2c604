#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/ipc/typescript.hpp"

namespace quilo::ipc {
namespace ts_test {
struct Author {
  std::string name;
  std::optional<std::int32_t> year;
};
QUILO_JSON_RECORD(Author, name, year)

struct Paper {
  std::string title;
  std::vector<Author> authors;
  std::vector<std::optional<std::string>> notes;
  std::map<std::string, double> scores;
  Json extra;
  bool read = false;
};
QUILO_JSON_RECORD(Paper, title, authors, notes, scores, extra, read)

struct Node {
  std::string label;
  std::vector<Node> children;
};
QUILO_JSON_RECORD(Node, label, children)

struct Host {};
}  // namespace ts_test

namespace ts_other {
struct Author {
  int id = 0;
};
QUILO_JSON_RECORD(Author, id)
struct Commands {
  int id = 0;
};
QUILO_JSON_RECORD(Commands, id)
}  // namespace ts_other

namespace {
using namespace ts_test;

inline constexpr auto kList = command_list(
    sync_command<Paper>("ping", Owner::dispatch, Arg<std::string>{"message"}, StateArg<Host>{"host"},
                        OptArg<std::vector<std::int64_t>>{"pageNumbers"}),
    async_command<void>("agent_run", Owner::chat_commands, ChannelArg{}, Arg<Author>{"author"}),
    sync_command<Bytes>("voice_audio", Owner::speech, BodyArg{}),
    sync_command<std::optional<std::string>>("update_pending", Owner::dispatch),
    async_command<Node>("list_sources", Owner::source_commands));

TEST(TypeScriptTest, CommandsAndRecordsTakeTheirJsonForm) {
  TsBindings ts;
  ts.add_commands(kList);
  ASSERT_TRUE(ts.errors().empty()) << ts.errors().front();
  std::string text = ts.render();
  for (const char* expected : {
           // Members by key; call-side parameters (state) are not arguments.
           "  ping: { args: { message: string; pageNumbers?: number[] | null }; result: Paper };\n",
           "  agent_run: { args: { onEvent: ChannelRef; author: Author }; result: null };\n",
           "  voice_audio: { args: Uint8Array; result: ArrayBuffer };\n",
           "  update_pending: { args: Record<string, never>; result: string | null };\n",
           "  list_sources: { args: Record<string, never>; result: Node };\n",
           "export interface Paper {\n  title: string;\n  authors: Author[];\n  notes: (string | null)[];\n"
           "  scores: Record<string, number>;\n  extra: unknown;\n  read: boolean;\n}\n",
           "export interface Author {\n  name: string;\n  year: number | null;\n}\n",
           "export interface Node {\n  label: string;\n  children: Node[];\n}\n",
           "export type ChannelRef = `__CHANNEL__:${number}`;\n",
       })
    EXPECT_NE(text.find(expected), std::string::npos) << "missing:\n" << expected << "\nin:\n" << text;
  // Each record once, however often it is used.
  EXPECT_EQ(text.find("export interface Author"), text.rfind("export interface Author"));
  ASSERT_EQ(ts.commands().size(), 5u);
  EXPECT_EQ(ts.commands()[1].mode, Mode::Async);
}

TEST(TypeScriptTest, RecordsThatCannotShareTheModuleAreErrors) {
  TsBindings ts;
  EXPECT_EQ(ts.type_of<std::vector<Author>>(), "Author[]");
  EXPECT_EQ(ts.type_of<std::optional<std::vector<std::optional<Author>>>>(), "(Author | null)[] | null");
  EXPECT_TRUE(ts.errors().empty());
  ts.type_of<ts_other::Author>();
  ts.type_of<ts_other::Commands>();
  ASSERT_EQ(ts.errors().size(), 2u);
  EXPECT_EQ(ts.errors()[0], "two different records are named `Author`: rename one of them");
  EXPECT_EQ(ts.errors()[1], "the record name `Commands` is taken by the bindings themselves");
}

}  // namespace
}  // namespace quilo::ipc
