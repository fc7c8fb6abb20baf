// The Viber REST bot API as a bot sees it: account info, webhook registration and
// send_message (accepted texts and pictures recorded on the shared platform), plus the
// signature Viber puts on its callbacks.
#pragma once

#include <string>
#include <string_view>

#include "support/fake_chat/platform.hpp"

namespace kestovan::test {

class FakeViber {
 public:
  explicit FakeViber(std::string token = "viber-token");

  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  // Scripts the next answers of one call path ("/pa/send_message"); the recorder keeps
  // recording what reached it.
  void answer(const std::string& path, unsigned status, std::string body);

  // X-Viber-Content-Signature of a callback body (hex HMAC-SHA256 under the auth token).
  static std::string sign(std::string_view token, std::string_view body);

 private:
  FakeChatPlatform platform_;
  std::string token_;
};

}  // namespace kestovan::test
