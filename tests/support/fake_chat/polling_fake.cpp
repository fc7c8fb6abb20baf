#include "support/fake_chat/rooms.hpp"

namespace kestovan::test {

PollingFake::PollingFake() = default;

PollingFake::~PollingFake() { shutdown(); }

void PollingFake::shutdown() {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return active_ == 0; });
}

void PollingFake::route(std::string method, std::string path, RequestHandler handler) {
  server().handle(std::move(method), std::move(path), [this, handler = std::move(handler)](const RecordedRequest& r) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return ScriptedResponse::text(503, "shutting down");
      ++active_;
    }
    auto response = handler(r);
    {
      // Signalled under the lock: shutdown() may destroy the condition as soon as it sees zero.
      std::lock_guard lock(mu_);
      --active_;
      cv_.notify_all();
    }
    return response;
  });
}

void PollingFake::set_refusal(std::function<bool(const std::string&)> refuse, unsigned status) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(refuse);
  refuse_status_ = status;
}

bool PollingFake::refused(const std::string& text, unsigned& status) const {
  std::lock_guard lock(mu_);
  status = refuse_status_;
  return refuse_ && refuse_(text);
}

void PollingFake::long_poll(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return closing_ || ready(); });
}

bool PollingFake::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, ready);
}

}  // namespace kestovan::test
