#include "plix/contracts/repo_intel.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kestovan/base/record.hpp"
#include "plix/contracts/learner.hpp"
#include "plix/contracts/visibility.hpp"

namespace plix::contracts {
namespace {

namespace kb = kestovan::base;

TEST(RepoIntel, GoldenChainAndSortedValueForms) {
  EXPECT_EQ(golden_default_chain(), golden_default_chain());
  EXPECT_EQ(kb::to_json_value(golden_default_chain()).dump(),
            R"({"schema_version":1,"steps":[{"reason":"Strict check after edits","tool":"plix_validate"},)"
            R"({"reason":"IR before diff/impact","tool":"plix_compile"},)"
            R"({"reason":"Blast radius vs prior IR when available","tool":"plix_ir_diff"},)"
            R"({"reason":"Execute only after validation + impact awareness","tool":"plix_run"}]})");
  EXPECT_EQ(kb::to_json_value(RecommendedToolStep{"t", std::nullopt}).dump(), R"({"tool":"t"})");
  RepoIntelCapabilityProfile p;
  EXPECT_EQ(kb::to_json_value(p).dump(), R"({"classes_present":[],"schema_version":1,"state":"absent"})");
}

TEST(RepoIntel, ProposalEnvelopeReading) {
  auto e = kb::from_json<ProposalEnvelope>(
      R"({"schema_version":1,"original_hash":"a","proposed_hash":"b","kind":"","rationale":"","x":[1],)"
      R"("freshness_at_proposal":"stale","impact_decision":"allow_execute"})");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->impact_decision, ImpactDecision::AllowExecute);
  EXPECT_EQ(kb::to_json(*e), R"({"schema_version":1,"original_hash":"a","proposed_hash":"b","kind":"","rationale":"",)"
                             R"("freshness_at_proposal":"stale","impact_decision":"allow_execute"})");
  auto bad = kb::from_json<ProposalEnvelope>(
      R"({"schema_version":1,"original_hash":"a","proposed_hash":"b","kind":"","rationale":"",)"
      R"("freshness_at_proposal":"stale","impact_decision":"Allow_execute"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "unknown variant `Allow_execute`, expected one of `allow_execute`, `require_impact_first`, "
            "`block_until_fresh`");
  auto missing = kb::from_json<ProposalEnvelope>(R"({"schema_version":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `original_hash`");
  EXPECT_EQ(kb::to_json(Visibility::LlmOnly), R"("llm_only")");
}

}  // namespace
}  // namespace plix::contracts
