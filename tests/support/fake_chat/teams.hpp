// The Bot Framework as a Teams bot sees it: the client-credentials token endpoint (counted),
// the OpenID metadata and key set of a test RSA key, the connector's activities endpoint
// (accepted texts recorded on the shared platform), and the tokens the connector puts on the
// activities it posts, signed with that key.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/fake_chat/platform.hpp"
#include "support/fake_chat/refusals.hpp"

namespace kestovan::test {

class FakeTeams {
 public:
  FakeTeams(std::string app_id = "app-id-1", std::string app_password = "app-secret");
  ~FakeTeams();
  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  std::size_t token_requests() const { return token_requests_.load(); }
  // Tokens issued from now on carry this `expires_in` (nothing: left out).
  void token_lifetime(std::optional<long> seconds);
  void refuse_activity(std::size_t n, unsigned status, std::string body) {
    refusals_.refuse(n, ScriptedResponse::json(status, std::move(body)));
  }

  // "Bearer <JWT>" as the connector sends it: RS256 under the served key; `claims` are laid
  // over iss (the Bot Framework), aud (the app id), nbf and exp (an hour from now).
  std::string bearer(const nlohmann::json& claims = nlohmann::json::object(),
                     const std::string& kid = "test-key") const;
  // The same claims signed with a key the key set does not hold.
  std::string bearer_from_stranger() const;

 private:
  struct Keys;
  FakeChatPlatform platform_;
  Refusals refusals_;
  std::unique_ptr<Keys> keys_;
  std::string app_id_;
  std::atomic<std::size_t> token_requests_{0};
  std::mutex mu_;
  std::optional<long> lifetime_ = 3600;
};

}  // namespace kestovan::test
