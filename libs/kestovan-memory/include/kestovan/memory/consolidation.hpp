#pragma once
// ConsolidationEngine: the decay pass over `memories`.

#include <expected>
#include <memory>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/memory.hpp"

namespace kestovan::memory {

class ConsolidationEngine {
 public:
  ConsolidationEngine(std::shared_ptr<base::SqlitePool> pool, float decay_rate)
      : pool_(std::move(pool)), decay_rate_(decay_rate) {}

  // Multiplies the confidence of every live memory not accessed for 7 days and above 0.1 by
  // (1 - decay rate), never below 0.1. Merges nothing.
  std::expected<types::ConsolidationReport, types::DuskwellError> consolidate() const;

  float decay_rate() const { return decay_rate_; }

 private:
  std::shared_ptr<base::SqlitePool> pool_;
  float decay_rate_;
};

}  // namespace kestovan::memory
