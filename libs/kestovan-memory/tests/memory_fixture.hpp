#pragma once
// A substrate over a fresh database file in a temp directory, plus small helpers.

#include <gtest/gtest.h>

#include <string>

#include "kestovan/memory/substrate.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::memory::testing {

inline types::MemoryConfig small_config() {
  types::MemoryConfig c;
  c.max_connections = 4;
  c.acquire_timeout_ms = 5000;
  return c;
}

class SubstrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = MemorySubstrate::open(db_path(), small_config(), 0.1f);
    ASSERT_TRUE(s) << s.error().to_string();
    substrate = *s;
  }
  std::filesystem::path db_path() const { return dir.path() / "duskwell.db"; }

  // Runs raw SQL on a pooled connection (for planting rows the stores would never write).
  void exec(const std::string& sql) {
    auto c = substrate->pool()->acquire();
    ASSERT_TRUE(c) << c.error();
    auto r = (*c)->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Runs `sql` on a pooled connection and reads its first row with `read`.
  template <class Read>
  auto first_cell(const std::string& sql, Read read) {
    auto c = substrate->pool()->acquire();
    auto st = (*c)->prepare(sql);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return read(*st);
  }
  std::int64_t scalar(const std::string& sql) {
    return first_cell(sql, [](const base::SqliteStatement& st) { return st.column_int64(0); });
  }
  std::string text(const std::string& sql) {
    return first_cell(sql, [](const base::SqliteStatement& st) { return std::string(st.column_text_view(0)); });
  }

  test::TempDir dir;
  std::shared_ptr<MemorySubstrate> substrate;
};

using kestovan::test::run;

}  // namespace kestovan::memory::testing
