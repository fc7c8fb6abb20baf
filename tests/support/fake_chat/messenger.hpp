// The Graph API's Page side as a Messenger bot sees it: /me with the Page token and the Send
// API (texts, images and typing actions; accepted texts recorded on the shared platform).
#pragma once

#include <string>

#include "support/fake_chat/platform.hpp"
#include "support/fake_chat/refusals.hpp"

namespace kestovan::test {

class FakeMessenger {
 public:
  explicit FakeMessenger(std::string page_token = "page-token");
  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  // The `n`th Send API call from now on answers this.
  void refuse_send(std::size_t n, unsigned status, std::string body) {
    refusals_.refuse(n, ScriptedResponse::json(status, std::move(body)));
  }

 private:
  FakeChatPlatform platform_;
  Refusals refusals_;
};

}  // namespace kestovan::test
