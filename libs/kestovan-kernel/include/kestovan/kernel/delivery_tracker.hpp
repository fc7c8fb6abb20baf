#pragma once
// The recent outbound chat deliveries of each agent, in memory only: at most 500 per agent and
// about 10,000 in all. The channel bridge records one receipt per reply it sends; the API shows
// them newest first.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/delivery.hpp"

namespace kestovan::kernel {

class DeliveryTracker {
 public:
  static constexpr std::size_t kMaxPerAgent = 500;
  static constexpr std::size_t kMaxTotal = 10'000;
  static constexpr std::size_t kMaxRecipientChars = 64;
  static constexpr std::size_t kMaxErrorChars = 256;

  // Receipts with a fresh message id and the time now; control characters are dropped from
  // the recipient (then cut to 64 characters) and from the error (after its cut to 256).
  static types::DeliveryReceipt sent_receipt(std::string_view channel, std::string_view recipient);
  static types::DeliveryReceipt failed_receipt(std::string_view channel, std::string_view recipient,
                                               std::string_view error);

  void record(const types::AgentId& agent, types::DeliveryReceipt receipt);
  // Newest first, at most `limit`.
  std::vector<types::DeliveryReceipt> get_receipts(const types::AgentId& agent, std::size_t limit) const;
  std::size_t total() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<types::AgentId, std::deque<types::DeliveryReceipt>> receipts_;
  std::size_t total_ = 0;
};

}  // namespace kestovan::kernel
