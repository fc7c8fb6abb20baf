// The Threema Gateway as a basic-mode sender sees it: the credits call (checks identity and
// secret) and send_simple (accepted texts recorded on the shared platform, refusals
// scriptable).
#pragma once

#include <string>

#include "support/fake_chat/platform.hpp"
#include "support/fake_chat/refusals.hpp"

namespace kestovan::test {

class FakeThreemaGateway {
 public:
  FakeThreemaGateway(std::string id = "*KESTOV1", std::string secret = "gw-secret", std::string credits = " 1234\n");
  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  void refuse_send(std::size_t n, unsigned status, std::string body) {
    refusals_.refuse(n, ScriptedResponse::text(status, std::move(body)));
  }

 private:
  FakeChatPlatform platform_;
  Refusals refusals_;
};

}  // namespace kestovan::test
