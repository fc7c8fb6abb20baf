// Slack's side for adapter tests: the Web API under /api (auth.test, apps.connections.open
// handing out this server's Socket Mode address, chat.postMessage recorded on the platform)
// and Socket Mode sessions that say hello and carry injected Events API envelopes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_chat/platform.hpp"

namespace kestovan::test {

class FakeSlack {
 public:
  static constexpr const char* kBotId = "UBOT";

  explicit FakeSlack(FakeChatPlatform& platform);

  std::string api_url() const { return platform_.http_url(); }
  std::string api_base() const { return platform_.http_url() + "/api"; }

  // An events_api envelope around `event` on the newest session; its envelope id.
  std::string inject_event(nlohmann::json event);
  // The next chat.postMessage answers {"ok": false, "error": error} (once).
  void refuse_next_post(std::string error);

  std::shared_ptr<WsTestConnection> connection(std::size_t i) const;

 private:
  FakeChatPlatform& platform_;
  std::atomic<int> envelopes_{0};
  std::mutex mu_;
  std::vector<std::string> refusals_;
};

}  // namespace kestovan::test
