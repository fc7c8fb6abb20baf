// WhatsApp as the bot sees it: the Cloud API's messages endpoint (bearer access token) and
// the local Web gateway's /message/send (bearer gateway token). Accepted texts are recorded
// on the shared platform, with the chat as the recipient.
#pragma once

#include <string>

#include "support/fake_chat/platform.hpp"

namespace kestovan::test {

class FakeWhatsApp {
 public:
  FakeWhatsApp(std::string access_token = "wa-access", std::string gateway_token = "gw-token");

  FakeChatPlatform& platform() { return platform_; }
  std::string url() const { return platform_.http_url(); }
  // The `n`th accepted-looking call from now on (1-based, Cloud or gateway) answers this.
  void refuse(std::size_t n, unsigned status, std::string body);

 private:
  FakeChatPlatform platform_;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestovan::test
