#pragma once
// Helpers shared by the database tests: scratch folders and schema dumps.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quilo/core/sqlite.hpp"

namespace quilo::core::testing {

// A fresh, empty folder under the build's scratch area, named after the running test.
std::filesystem::path scratch_dir();

// One line per schema fact, sorted: tables with their columns (type, NOT NULL, default,
// primary-key position) and their column order, foreign keys with their actions, WITHOUT
// ROWID, indexes with their columns, uniqueness and condition, views with their columns
// and definition, triggers with their table and definition, and virtual tables with their
// definition.
std::vector<std::string> dump_schema(sql::Connection& conn);

}  // namespace quilo::core::testing
