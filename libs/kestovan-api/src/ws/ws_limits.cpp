#include "ws/ws_limits.hpp"

#include <map>
#include <mutex>

#include "kestovan/base/crypto.hpp"

namespace kestovan::api::ws {

bool ws_upgrade_api_key_allowed(std::string_view key, const Headers& headers, std::string_view target) {
  if (key.empty()) return true;
  bool header_ok = false;
  if (const std::string* auth = headers.find("authorization")) {
    std::string_view v = *auth;
    bool visible = true;
    for (unsigned char c : v) visible = visible && (c == '\t' || (c >= 32 && c <= 126));
    if (visible && v.size() == key.size() + 7 && v.starts_with("Bearer "))
      header_ok = base::constant_time_equals(v.substr(7), key);
  }
  bool query_ok = false;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    for (;;) {
      auto amp = rest.find('&');
      auto piece = rest.substr(0, amp);
      if (piece.starts_with("token=")) {
        query_ok = piece.size() == key.size() + 6 && base::constant_time_equals(piece.substr(6), key);
        break;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return header_ok || query_ok;
}

// Counts live under one mutex: acquisition, release and the removal of a zero entry are
// then ordered, so no slot is lost or counted twice.
struct WsSlotTable::Impl {
  mutable std::mutex mu;
  std::map<boost::asio::ip::address, std::size_t> counts;
};

std::shared_ptr<WsSlotTable::Impl> WsSlotTable::make_impl() { return std::make_shared<Impl>(); }

const std::shared_ptr<WsSlotTable>& WsSlotTable::global() {
  static const auto table = std::make_shared<WsSlotTable>();
  return table;
}

std::unique_ptr<WsConnectionGuard> WsSlotTable::try_acquire(const boost::asio::ip::address& ip) {
  {
    std::lock_guard lock(impl_->mu);
    auto& n = impl_->counts[ip];
    if (n >= kMaxConnectionsPerIp) return nullptr;
    ++n;
  }
  return std::make_unique<WsConnectionGuard>(shared_from_this(), ip);
}

std::size_t WsSlotTable::count(const boost::asio::ip::address& ip) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(ip);
  return it == impl_->counts.end() ? 0 : it->second;
}

void WsSlotTable::release(const boost::asio::ip::address& ip) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(ip);
  if (it == impl_->counts.end()) return;
  if (--it->second == 0) impl_->counts.erase(it);
}

WsConnectionGuard::WsConnectionGuard(std::shared_ptr<WsSlotTable> table, boost::asio::ip::address ip)
    : table_(std::move(table)), ip_(std::move(ip)) {}

WsConnectionGuard::~WsConnectionGuard() {
  if (table_) table_->release(ip_);
}

std::unique_ptr<WsConnectionGuard> try_acquire_ws_slot(const boost::asio::ip::address& ip) {
  return WsSlotTable::global()->try_acquire(ip);
}

WsLimits::WsLimits(Now now) : now_(std::move(now)), last_activity_(now_()) {}

WsLimits::Verdict WsLimits::on_text(std::size_t bytes) {
  auto now = now_();
  last_activity_ = now;
  if (bytes > kMaxTextBytes) return Verdict::TooLarge;
  while (!window_.empty() && now - window_.front() >= kWindow) window_.pop_front();
  if (window_.size() >= kMaxPerWindow) return Verdict::RateLimited;
  window_.push_back(now);
  return Verdict::Accept;
}

void WsLimits::on_ping() { last_activity_ = now_(); }

WsLimits::Clock::duration WsLimits::idle_remaining() const {
  auto left = kIdleTimeout - (now_() - last_activity_);
  return left.count() < 0 ? Clock::duration::zero() : left;
}

std::string_view WsLimits::error_text(Verdict v) {
  switch (v) {
    case Verdict::TooLarge:
      return "Message too large (max 64KB)";
    case Verdict::RateLimited:
      return "Rate limit exceeded. Max 10 messages per minute.";
    case Verdict::Accept:
      break;
  }
  return {};
}

PartialFrameBudget& PartialFrameBudget::global() {
  static PartialFrameBudget budget;
  return budget;
}

bool PartialFrameBudget::try_take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    if (bytes > capacity_.load() || used > capacity_.load() - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void PartialFrameBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

namespace {
std::atomic<std::int64_t> g_message_time_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultMessageTimeLimit).count()};
}

std::chrono::milliseconds message_time_limit() { return std::chrono::milliseconds(g_message_time_limit_ms.load()); }

void set_message_time_limit(std::chrono::milliseconds limit) { g_message_time_limit_ms.store(limit.count()); }

void InboundAssembler::begin(bool text) {
  release();
  in_message_ = true;
  current_ = InboundMessage{text ? InboundMessage::Kind::Text : InboundMessage::Kind::Binary, {}, 0};
}

void InboundAssembler::add(std::string_view piece) {
  using Kind = InboundMessage::Kind;
  current_.size += piece.size();
  if (current_.kind == Kind::Binary || current_.kind == Kind::TooLarge) return;
  // Past the limit the message is too large whatever else befell it.
  if (current_.size > max_text_) {
    current_.kind = Kind::TooLarge;
  } else if (current_.kind == Kind::Busy || piece.empty()) {
    return;
  } else if (!budget_.try_take(piece.size())) {
    current_.kind = Kind::Busy;
  } else {
    reserved_ += piece.size();
    current_.text.append(piece);
    return;
  }
  release();
  current_.text = std::string();  // frees the memory, not just the length
}

InboundMessage InboundAssembler::finish() {
  InboundMessage out = std::move(current_);
  release();
  in_message_ = false;
  current_ = InboundMessage{};
  return out;
}

void InboundAssembler::release() {
  if (reserved_ > 0) budget_.give_back(reserved_);
  reserved_ = 0;
}

}  // namespace kestovan::api::ws
