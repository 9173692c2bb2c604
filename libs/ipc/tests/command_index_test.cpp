#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "quilo/ipc/command_index.hpp"

namespace quilo::ipc {
namespace {

struct Row {
  std::string mode;
  std::string owner;
  friend bool operator==(const Row&, const Row&) = default;
};

// tests/data/command_index.txt: "owner: NAME" opens an owner's group, then "sync NAME"
// or "async NAME" per command; '#' starts a comment line.
std::map<std::string, Row> read_table() {
  std::ifstream in(std::string(QUILO_TEST_DATA) + "/command_index.txt");
  EXPECT_TRUE(in) << "the command table fixture is missing";
  std::map<std::string, Row> rows;
  std::string owner, line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("owner: ")) {
      owner = line.substr(7);
      continue;
    }
    auto space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << line;
    std::string mode = line.substr(0, space), name = line.substr(space + 1);
    EXPECT_TRUE(mode == "sync" || mode == "async") << line;
    EXPECT_FALSE(owner.empty()) << line;
    EXPECT_TRUE(rows.emplace(name, Row{mode, owner}).second) << "twice in the fixture: " << name;
  }
  return rows;
}

TEST(CommandIndexTest, NamesModesAndOwnersAreThoseOfTheTable) {
  auto expected = read_table();
  std::map<std::string, Row> actual;
  for (const auto& e : kCommandIndex) {
    bool fresh = actual
                     .emplace(std::string(e.name),
                              Row{e.mode == Mode::Sync ? "sync" : "async", std::string(owner_name(e.owner))})
                     .second;
    EXPECT_TRUE(fresh) << "twice in the index: " << e.name;
  }
  for (const auto& [name, row] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing from the index: " << name;
      continue;
    }
    EXPECT_EQ(it->second.mode, row.mode) << name;
    EXPECT_EQ(it->second.owner, row.owner) << name;
  }
  for (const auto& [name, row] : actual)
    EXPECT_TRUE(expected.contains(name)) << "in the index but not in the table: " << name;
}

TEST(CommandIndexTest, LookupIsExactAtRunTimeAndInConstantExpressions) {
  for (std::size_t i = 0; i < kCommandIndex.size(); ++i) {
    const auto& e = kCommandIndex[i];
    EXPECT_EQ(find_index_entry(e.name), &e) << e.name;
    EXPECT_EQ(index_position(e.name), i) << e.name;
  }
  static_assert(kCommandIndex[index_position("notification_permission_request")].mode == Mode::Async);
  static_assert(index_position("Ping") == kCommandCount);
  for (const char* other : {"Ping", "ping ", " ping", "pin", "pingg", ""})
    EXPECT_EQ(find_index_entry(other), nullptr) << other;
  EXPECT_EQ(find_index_entry(std::string_view("ping\0", 5)), nullptr);
}

}  // namespace
}  // namespace quilo::ipc
