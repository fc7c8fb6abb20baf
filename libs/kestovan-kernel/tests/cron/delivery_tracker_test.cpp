#include "kestovan/kernel/delivery_tracker.hpp"

#include <gtest/gtest.h>

namespace kestovan::kernel {
namespace {

TEST(DeliveryTracker, ReceiptsAreCleanedAndCut) {
  auto sent = DeliveryTracker::sent_receipt("telegram", "user\n\x01" + std::string(80, 'u') + "\xc2\x85");
  EXPECT_EQ(sent.channel, "telegram");
  EXPECT_EQ(sent.recipient, "user" + std::string(60, 'u'));
  EXPECT_EQ(sent.status, types::DeliveryStatus::Sent);
  EXPECT_FALSE(sent.error);
  std::string error;
  for (int i = 0; i < 300; ++i) error += i % 2 ? "é" : "\t";
  auto failed = DeliveryTracker::failed_receipt("slack", "c1", error);
  EXPECT_EQ(failed.status, types::DeliveryStatus::Failed);
  // Cut to 256 characters first, then the tabs among them dropped.
  EXPECT_EQ(*failed.error, [] {
    std::string e;
    for (int i = 0; i < 128; ++i) e += "é";
    return e;
  }());
  EXPECT_NE(sent.message_id, failed.message_id);
}

TEST(DeliveryTracker, KeepsTheNewestWithinItsLimits) {
  DeliveryTracker tracker;
  const auto agent = types::AgentId::generate();
  for (int i = 0; i < 510; ++i) tracker.record(agent, DeliveryTracker::sent_receipt("c", std::to_string(i)));
  auto newest = tracker.get_receipts(agent, 3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].recipient, "509");
  EXPECT_EQ(newest[2].recipient, "507");
  EXPECT_EQ(tracker.get_receipts(agent, 1000).size(), DeliveryTracker::kMaxPerAgent);
  EXPECT_EQ(tracker.get_receipts(agent, 1000).back().recipient, "10");
  EXPECT_TRUE(tracker.get_receipts(agent, 0).empty());
  EXPECT_TRUE(tracker.get_receipts(types::AgentId::generate(), 5).empty());
  // Over all agents the total comes back to the bound as receipts keep coming.
  for (int a = 0; a < 25; ++a) {
    const auto other = types::AgentId::generate();
    for (int i = 0; i < 450; ++i) tracker.record(other, DeliveryTracker::sent_receipt("c", "r"));
  }
  EXPECT_LE(tracker.total(), DeliveryTracker::kMaxTotal);
}

}  // namespace
}  // namespace kestovan::kernel
