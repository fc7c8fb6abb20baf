// Discord's side for adapter tests: the REST API under /api/v10 and a scripted gateway.
// The gateway says HELLO on every connection, answers IDENTIFY with READY (its resume address
// is this server's /resume path), RESUME with RESUMED and every heartbeat with an ACK unless
// told not to. Posted messages are recorded on the platform.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_chat/platform.hpp"

namespace kestovan::test {

class FakeDiscord {
 public:
  static constexpr const char* kBotId = "bot-1";
  static constexpr const char* kSessionId = "session-1";

  explicit FakeDiscord(FakeChatPlatform& platform, unsigned heartbeat_ms = 45000);

  // The origin to give the adapter (its API base is this plus "/api/v10").
  std::string api_url() const { return platform_.http_url(); }
  std::string api_base() const { return platform_.http_url() + "/api/v10"; }

  // Sends a dispatch on the newest gateway connection, with the next sequence number.
  bool dispatch(const std::string& event, nlohmann::json d);
  bool message_create(const std::string& channel, const std::string& author, const std::string& content,
                      nlohmann::json extra = nlohmann::json::object());
  bool send_op(int op, nlohmann::json d = nullptr);
  void set_acks(bool on) { acks_ = on; }
  // The next post answers with `status` (once).
  void refuse_next_post(unsigned status);

  // The client's gateway payloads of connection `i` (0 the first), parsed.
  std::vector<nlohmann::json> payloads(std::size_t i) const;
  std::shared_ptr<WsTestConnection> connection(std::size_t i) const;

 private:
  FakeChatPlatform& platform_;
  unsigned heartbeat_ms_;
  std::atomic<bool> acks_{true};
  std::atomic<std::uint64_t> seq_{0};
  std::mutex mu_;
  std::vector<unsigned> refusals_;
};

}  // namespace kestovan::test
