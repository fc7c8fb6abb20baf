// The Pumble API as an app bot sees it: auth.test and messages with the bearer bot token;
// accepted texts recorded on the shared platform (thread in `thread`).
#pragma once

#include <string>

#include "support/fake_chat/platform.hpp"
#include "support/fake_chat/refusals.hpp"

namespace kestovan::test {

class FakePumble {
 public:
  explicit FakePumble(std::string token = "pumble-token");
  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  void refuse_send(std::size_t n, unsigned status, std::string body) {
    refusals_.refuse(n, ScriptedResponse::json(status, std::move(body)));
  }
  // auth.test answers this instead.
  void auth(unsigned status, std::string body) {
    platform_.server().replace("GET", "/v1/auth.test", ScriptedResponse::json(status, std::move(body)));
  }

 private:
  FakeChatPlatform platform_;
  Refusals refusals_;
};

// The Flock API as an app bot sees it: users.getInfo and chat.sendMessage with the token in
// query and body; accepted texts recorded on the shared platform.
class FakeFlock {
 public:
  explicit FakeFlock(std::string token = "flock-token");
  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  void refuse_send(std::size_t n, unsigned status, std::string body) {
    refusals_.refuse(n, ScriptedResponse::text(status, std::move(body), "application/json"));
  }

 private:
  FakeChatPlatform platform_;
  Refusals refusals_;
};

}  // namespace kestovan::test
