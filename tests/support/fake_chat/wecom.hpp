// WeCom's API as a self-built application sees it: gettoken (counted, lifetime and holds
// scriptable) and message/send (accepted texts recorded on the shared platform).
#pragma once

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "support/fake_chat/platform.hpp"
#include "support/fake_chat/refusals.hpp"

namespace kestovan::test {

class FakeWeCom {
 public:
  FakeWeCom(std::string corp_id = "ww1corp", std::string secret = "wecom-secret");
  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  std::size_t token_requests() const { return token_requests_.load(); }
  // Tokens issued from now on live this long; nothing: the reply leaves `expires_in` out.
  void token_lifetime(std::optional<long> seconds);
  // Token replies wait for `gate` before they are sent.
  void hold_tokens(std::shared_future<void> gate);
  void refuse_send(std::size_t n, std::string body) {
    refusals_.refuse(n, ScriptedResponse::json(200, std::move(body)));
  }

 private:
  FakeChatPlatform platform_;
  Refusals refusals_;
  std::atomic<std::size_t> token_requests_{0};
  std::mutex mu_;
  std::optional<long> lifetime_ = 7200;
  std::shared_future<void> gate_;
};

}  // namespace kestovan::test
