#pragma once
// UsageStore: the usage and cost ledger over the main database's `usage_events` table (and
// its sibling ledger tables). Every call borrows one pooled connection for as long as its
// statements run and blocks the calling thread meanwhile.
//
// Cost windows are in UTC and start where SQLite's datetime puts "now" with a modifier
// ("-1 hour", "start of day", "start of month"); a row counts when its stored time lies
// after the start.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::memory {

class UsageStore {
 public:
  using Clock = std::function<base::Timestamp()>;

  // `now` is the clock the windows are measured from (the system clock unless a test
  // fixes it).
  explicit UsageStore(std::shared_ptr<base::SqlitePool> pool, Clock now = {});

  // An agent's cost in US dollars: the last hour (sliding), since the start of the UTC day,
  // since the start of the UTC month. 0.0 without rows. No connection in time is the
  // internal error of the pool's text; a failing statement is the memory error.
  std::expected<double, types::DuskwellError> query_hourly(const types::AgentId& agent) const;
  std::expected<double, types::DuskwellError> query_daily(const types::AgentId& agent) const;
  std::expected<double, types::DuskwellError> query_monthly(const types::AgentId& agent) const;
  // The same windows over all agents.
  std::expected<double, types::DuskwellError> query_global_hourly() const;
  std::expected<double, types::DuskwellError> query_today_cost() const;
  std::expected<double, types::DuskwellError> query_global_monthly() const;

  // Deletes the usage rows stamped more than `days` days before now and the quota-block rows
  // of the same age; returns the number of usage rows deleted. A failing quota-block delete
  // is ignored.
  std::expected<std::size_t, types::DuskwellError> cleanup_old(std::uint32_t days) const;

  const std::shared_ptr<base::SqlitePool>& pool() const { return pool_; }

 private:
  std::expected<double, types::DuskwellError> cost_since(const char* modifier, const types::AgentId* agent) const;

  std::shared_ptr<base::SqlitePool> pool_;
  Clock now_;
};

}  // namespace kestovan::memory
