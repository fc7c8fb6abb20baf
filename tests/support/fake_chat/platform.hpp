// A chat platform's server side for adapter tests: REST answers and WebSocket sessions on one
// loopback origin. Each platform's profile (fake_chat/<platform>.hpp) speaks that platform's
// wire format over it and records what the bot posted here, so a test, the daemon's end-to-end
// tests included, asks one place whether an answer arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace kestovan::test {

// One message the bot posted to the platform.
struct SentMessage {
  std::string platform;  // the profile's name, e.g. "telegram"
  std::string chat;      // chat, channel, room or user it went to
  std::string text;
  std::string thread;  // thread or reply target; empty when none
  RecordedRequest request;
};

class FakeChatPlatform {
 public:
  FakeChatPlatform() = default;
  explicit FakeChatPlatform(const std::string& bind_address) : server_(bind_address) {}

  HttpTestServer& server() { return server_; }
  const HttpTestServer& server() const { return server_; }
  std::string http_url() const { return server_.base_url(); }
  std::string ws_url() const { return server_.ws_url(); }

  void record_sent(SentMessage message) {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(message));
    }
    cv_.notify_all();
  }

  std::vector<SentMessage> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  bool wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SentMessage> sent_;
  // Last, so it goes first: its serving threads record into the members above until then.
  HttpTestServer server_;
};

}  // namespace kestovan::test
