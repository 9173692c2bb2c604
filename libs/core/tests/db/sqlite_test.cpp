#include <gtest/gtest.h>

#include "quilo/core/sqlite.hpp"

namespace quilo::core::sql {
namespace {

TEST(Sqlite, Placeholder) {
  auto conn = Connection::open(":memory:", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn.has_value());
}

}  // namespace
}  // namespace quilo::core::sql
