#include "kestovan/kernel/delivery_tracker.hpp"

#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

namespace {

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Walks the text's characters (invalid bytes as U+FFFD) and keeps those `keep` accepts, at most
// `max_chars` of them.
template <class Keep>
std::string filter_chars(std::string_view text, std::size_t max_chars, Keep keep) {
  const std::string clean = base::utf8::sanitize(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < clean.size() && kept < max_chars;) {
    const auto c = static_cast<unsigned char>(clean[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1FU) << 6) | (static_cast<unsigned char>(clean[i + 1]) & 0x3FU);
    if (len > 2) cp = 0x100;  // beyond every control range
    if (keep(cp)) {
      out.append(clean, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

types::DeliveryReceipt receipt(std::string_view channel, std::string_view recipient, types::DeliveryStatus status) {
  types::DeliveryReceipt r;
  r.message_id = base::Uuid::v4().to_string();
  r.channel = std::string(channel);
  r.recipient =
      filter_chars(recipient, DeliveryTracker::kMaxRecipientChars, [](char32_t cp) { return !is_control(cp); });
  r.status = status;
  r.timestamp = base::Timestamp::now();
  return r;
}

}  // namespace

types::DeliveryReceipt DeliveryTracker::sent_receipt(std::string_view channel, std::string_view recipient) {
  return receipt(channel, recipient, types::DeliveryStatus::Sent);
}

types::DeliveryReceipt DeliveryTracker::failed_receipt(std::string_view channel, std::string_view recipient,
                                                       std::string_view error) {
  auto r = receipt(channel, recipient, types::DeliveryStatus::Failed);
  const std::string cut = filter_chars(error, kMaxErrorChars, [](char32_t) { return true; });
  r.error = filter_chars(cut, kMaxErrorChars, [](char32_t cp) { return !is_control(cp); });
  return r;
}

void DeliveryTracker::record(const types::AgentId& agent, types::DeliveryReceipt receipt) {
  std::lock_guard lock(mutex_);
  auto& list = receipts_[agent];
  list.push_back(std::move(receipt));
  ++total_;
  while (list.size() > kMaxPerAgent) {
    list.pop_front();
    --total_;
  }
  // Over the bound: the oldest receipts of the agents the map yields first go, as many agents
  // as it takes (trimming one agent alone could leave the bound passed for good when that
  // agent has few receipts).
  for (auto it = receipts_.begin(); total_ > kMaxTotal && it != receipts_.end();) {
    const std::size_t drop = std::min(it->second.size(), total_ - kMaxTotal);
    it->second.erase(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(drop));
    total_ -= drop;
    it = it->second.empty() ? receipts_.erase(it) : std::next(it);
  }
}

std::vector<types::DeliveryReceipt> DeliveryTracker::get_receipts(const types::AgentId& agent,
                                                                  std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<types::DeliveryReceipt> out;
  auto it = receipts_.find(agent);
  if (it == receipts_.end()) return out;
  for (auto r = it->second.rbegin(); r != it->second.rend() && out.size() < limit; ++r) out.push_back(*r);
  return out;
}

std::size_t DeliveryTracker::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace kestovan::kernel
