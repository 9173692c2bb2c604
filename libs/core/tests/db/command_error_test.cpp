#include <gtest/gtest.h>

#include "quilo/base/json.hpp"
#include "quilo/core/command_error.hpp"

namespace quilo::core {
namespace {

TEST(CommandErrorFromCoreTest, KindByVariantAndDisplayTextAsMessage) {
  struct Case {
    CoreError error;
    const char* json;
  } cases[] = {
      {CoreError::not_found("source 9"), R"({"kind":"not_found","message":"not found: source 9"})"},
      {CoreError::invalid("bad"), R"({"kind":"invalid","message":"invalid input: bad"})"},
      {CoreError::conflict("tag x"), R"({"kind":"conflict","message":"already exists: tag x"})"},
      {CoreError::unreadable("The file is damaged."),
       R"({"kind":"unreadable","message":"The file is damaged."})"},
      {CoreError::database(19, "UNIQUE constraint failed"),
       R"({"kind":"database","message":"database error: UNIQUE constraint failed"})"},
  };
  for (auto& c : cases)
    EXPECT_EQ(ipc::serialize_command_error(ipc::ToCommandError<CoreError>::convert(c.error)).dump(), c.json);
  auto io = command_error_from_core(CoreError::from_io(std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(io.kind, "io");
  EXPECT_TRUE(io.message.starts_with("io error: ")) << io.message;
}

}  // namespace
}  // namespace quilo::core
