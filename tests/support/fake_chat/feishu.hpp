// The Feishu/Lark open platform as an app sees it: the tenant token (counted, lifetime and
// holds scriptable), bot info, the messaging API (accepted texts recorded on the shared
// platform, refusals scriptable) and the long connection: the endpoint that hands out a
// WebSocket address on this same server, and the sessions opened there.
#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_chat/platform.hpp"
#include "support/fake_chat/refusals.hpp"

namespace kestovan::test {

class FakeFeishu {
 public:
  FakeFeishu(std::string app_id = "cli_app", std::string app_secret = "feishu-secret");
  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  std::size_t token_requests() const { return token_requests_.load(); }
  // Tokens issued from now on carry this `expire`; nothing: the member is left out.
  void token_lifetime(std::optional<long> seconds);
  void hold_tokens(std::shared_future<void> gate);
  // The nth message call from now on answers this.
  void refuse_send(std::size_t n, unsigned status, std::string body) {
    refusals_.refuse(n, ScriptedResponse::json(status, std::move(body)));
  }
  // What the endpoint call answers from now on; by default code 0, this server's WebSocket
  // address with service_id=5 and a ping interval of `ping_interval` seconds.
  void endpoint_answer(unsigned status, std::string body);
  std::string default_endpoint(long ping_interval) const;

 private:
  FakeChatPlatform platform_;
  Refusals refusals_;
  std::atomic<std::size_t> token_requests_{0};
  std::mutex mu_;
  std::optional<long> lifetime_ = 7200;
  std::shared_future<void> gate_;
};

}  // namespace kestovan::test
