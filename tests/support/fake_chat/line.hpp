// LINE's Messaging API as a bot sees it: the bot-info check, the push endpoint (every
// accepted text recorded on the shared platform), and signing of the callbacks the platform
// would post to the bot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/fake_chat/platform.hpp"

namespace kestovan::test {

class FakeLine {
 public:
  // Accepts `token` as the channel access token; bot info names the bot `bot_name`.
  explicit FakeLine(std::string token = "line-access-token", std::string bot_name = "Kestovan Bot");

  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  // The `n`th push from now on (1-based) is refused with that answer.
  void refuse_push(std::size_t n, unsigned status, std::string body);
  // Bot info answers this instead (a refused token, an odd body).
  void bot_info(unsigned status, std::string body);

  // X-Line-Signature of a callback body under the channel secret (computed apart from the
  // adapter's code).
  static std::string sign(std::string_view channel_secret, std::string_view body);
  // A callback holding one text event.
  static std::string text_event(std::string_view text, std::string_view source_json, std::string_view message_id = "m1",
                                std::string_view reply_token = "rt1");

 private:
  FakeChatPlatform platform_;
  std::string token_;
  struct Refusals;
  std::shared_ptr<Refusals> refusals_;
};

}  // namespace kestovan::test
