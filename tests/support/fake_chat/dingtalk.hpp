// A DingTalk custom robot's send endpoint: it checks the access token and the signature over
// the request's own timestamp, and records accepted texts on the shared platform. `sign`
// signs callbacks the way DingTalk does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/fake_chat/platform.hpp"
#include "support/fake_chat/refusals.hpp"

namespace kestovan::test {

class FakeDingTalk {
 public:
  FakeDingTalk(std::string access_token = "dt-token", std::string secret = "SECdt");
  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  void refuse_send(std::size_t n, unsigned status, std::string body) {
    refusals_.refuse(n, ScriptedResponse::json(status, std::move(body)));
  }
  static std::string sign(std::string_view secret, std::int64_t timestamp_ms);

 private:
  FakeChatPlatform platform_;
  Refusals refusals_;
};

}  // namespace kestovan::test
