// The Telegram Bot API side of the fake chat platform: getMe, getUpdates with offsets (and a
// short long-poll), getFile and file downloads, and every send method, recorded as sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_chat/platform.hpp"

namespace kestovan::test {

class FakeTelegram : public FakeChatPlatform {
 public:
  explicit FakeTelegram(std::string token, std::string bot_username = "kestovan_bot");
  ~FakeTelegram();

  const std::string& token() const { return token_; }
  // The Bot API base URL for the adapter (`api_url`).
  std::string api_url() const { return http_url(); }

  // Queues one update around `message` (update_id assigned) and wakes a waiting getUpdates.
  std::int64_t add_update(nlohmann::json message, std::string_view kind = "message");
  // A text message object from `from_id` in `chat_id` ("private" when chat_id == from_id).
  static nlohmann::json text_message(std::int64_t chat_id, std::int64_t from_id, std::string text,
                                     std::string chat_type = "private", std::int64_t message_id = 1);
  // A file id that getFile knows, with its path and the bytes served under it.
  void add_file(std::string file_id, std::string path, std::string bytes);

  // Decides whether a send request (method, JSON or form body) is refused with 400.
  void set_refusal(std::function<bool(std::string_view method, const nlohmann::json& body)> refuse);
  // How long an empty getUpdates waits for an update before answering (default 200 ms).
  void set_long_poll(std::chrono::milliseconds wait);
  // Updates still waiting for acknowledgement (an offset past them).
  std::size_t pending() const;

 private:
  struct State;
  std::string token_;
  std::shared_ptr<State> state_;
};

}  // namespace kestovan::test
