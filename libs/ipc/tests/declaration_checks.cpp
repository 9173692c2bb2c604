// Declarations and bindings that must not compile, one case per QUILO_DECLARATION_CHECK
// value (the build's tests compile each and expect its message); without a case the file
// holds the correct forms and is part of the test program.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quilo/ipc/bind.hpp"

namespace quilo::ipc {
namespace {

int count(std::string text) { return static_cast<int>(text.size()); }
asio::awaitable<int> count_later(std::string text) { co_return static_cast<int>(text.size()); }

#ifndef QUILO_DECLARATION_CHECK
#define QUILO_DECLARATION_CHECK 0
#endif
#define QUILO_CASE(name) (QUILO_DECLARATION_CHECK == name)
#define misspelt_name 1
#define wrong_mode 2
#define wrong_owner 3
#define snake_case_key 4
#define key_twice 5
#define declared_twice 6
#define async_body_for_sync 7
#define wrong_result 8
#define wrong_parameter 9

#if QUILO_CASE(misspelt_name)
inline constexpr auto decl = sync_command<int>("pnig", Owner::dispatch, Arg<std::string>{"message"});
#elif QUILO_CASE(wrong_mode)
inline constexpr auto decl = async_command<int>("ping", Owner::dispatch, Arg<std::string>{"message"});
#elif QUILO_CASE(wrong_owner)
inline constexpr auto decl = sync_command<int>("ping", Owner::desktop_services, Arg<std::string>{"message"});
#elif QUILO_CASE(snake_case_key)
inline constexpr auto decl = sync_command<int>("ping", Owner::dispatch, Arg<std::string>{"the_message"});
#elif QUILO_CASE(key_twice)
inline constexpr auto decl =
    sync_command<int>("ping", Owner::dispatch, Arg<std::string>{"message"}, OptArg<std::string>{"message"});
#else
inline constexpr auto decl = sync_command<int>("ping", Owner::dispatch, Arg<std::string>{"message"});
#endif
inline constexpr auto later = async_command<int>("chat_send", Owner::chat_commands, Arg<std::string>{"text"});

#if QUILO_CASE(declared_twice)
inline constexpr auto list = command_list(decl, later, decl);
#else
inline constexpr auto list = command_list(decl, later);
#endif

inline constexpr auto wide_result =
    sync_command<std::int64_t>("ping", Owner::dispatch, Arg<std::string>{"message"});
inline constexpr auto number_parameter =
    sync_command<int>("ping", Owner::dispatch, Arg<std::int64_t>{"message"});

void register_all(CommandTable& table) {
#if QUILO_CASE(async_body_for_sync)
  bind<&count_later, decl>(table);
#elif QUILO_CASE(wrong_result)
  bind<&count, wide_result>(table);
#elif QUILO_CASE(wrong_parameter)
  bind<&count, number_parameter>(table);
#else
  bind<&count, decl>(table);
#endif
  bind<&count_later, later>(table);
}

TEST(DeclarationTest, CorrectFormsBindEachDeclaredName) {
  static_assert(std::tuple_size_v<decltype(list)> == 2);
  CommandTable table;
  register_all(table);
  EXPECT_EQ(table.bound_names(), (std::vector<std::string_view>{"ping", "chat_send"}));
}

}  // namespace
}  // namespace quilo::ipc
