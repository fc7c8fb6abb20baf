#pragma once
// A fresh main database with a ledger on a fixed clock, and helpers that plant rows with
// chosen times the way the ledger stores them.

#include <gtest/gtest.h>

#include <string>

#include "kestovan/base/uuid.hpp"
#include "kestovan/memory/usage/usage_store.hpp"
#include "memory_fixture.hpp"
#include "support/values.hpp"

namespace kestovan::memory::testing {

class LedgerTest : public SubstrateTest {
 protected:
  // The ledger with its clock fixed at `now` (RFC 3339).
  UsageStore at(std::string_view now) const {
    const base::Timestamp t = kestovan::test::timestamp(now);
    return UsageStore(substrate->pool(), [t] { return t; });
  }

  struct UsageRow {
    std::string agent;
    std::string stamp;
    std::string model = "m";
    double cost = 0.0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t tool_calls = 0;
  };
  void add_usage(const UsageRow& r) {
    exec(
        "INSERT INTO usage_events (id, agent_id, timestamp, model, cost_usd, input_tokens, output_tokens, "
        "cache_read_input_tokens, tool_calls) VALUES ('" +
        base::Uuid::v4().to_string() + "', '" + r.agent + "', '" + r.stamp + "', '" + r.model + "', " +
        std::to_string(r.cost) + ", " + std::to_string(r.input) + ", " + std::to_string(r.output) + ", " +
        std::to_string(r.cache_read) + ", " + std::to_string(r.tool_calls) + ")");
  }

  struct CompressionRow {
    std::string id = base::Uuid::v4().to_string();
    std::string agent;
    std::string stamp;
    std::string mode = "balanced";
    std::int64_t original = 0;
    std::int64_t compressed = 0;
    std::int64_t savings_pct = 0;
    std::string score = "NULL";
    std::string model = "m";
    std::string provider = "p";
    std::int64_t saved = 0;
    double price = 0.0;
    double est_saved = 0.0;
    std::int64_t billed = 0;
    double billed_cost = 0.0;
  };
  void add_compression(const CompressionRow& r) {
    exec(
        "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, original_tokens_est, "
        "compressed_tokens_est, savings_pct, semantic_preservation_score, model, input_tokens_saved, "
        "input_price_per_million_usd, est_input_cost_saved_usd, provider, billed_input_tokens, billed_input_cost_usd) "
        "VALUES ('" +
        r.id + "', '" + r.agent + "', '" + r.stamp + "', '" + r.mode + "', " + std::to_string(r.original) + ", " +
        std::to_string(r.compressed) + ", " + std::to_string(r.savings_pct) + ", " + r.score + ", '" + r.model + "', " +
        std::to_string(r.saved) + ", " + std::to_string(r.price) + ", " + std::to_string(r.est_saved) + ", '" +
        r.provider + "', " + std::to_string(r.billed) + ", " + std::to_string(r.billed_cost) + ")");
  }

  const std::string a1 = types::AgentId::generate().to_string();
  const std::string a2 = types::AgentId::generate().to_string();
};

}  // namespace kestovan::memory::testing
