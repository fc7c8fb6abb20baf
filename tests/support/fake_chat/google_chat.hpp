// Google's side of a Chat app: the OAuth token endpoint of the JWT-bearer grant (it checks
// the assertion's signature with the service account's key and its claims; counted) and the
// Chat REST interface's message creation (accepted texts recorded on the shared platform).
#pragma once

#include <atomic>
#include <string>

#include "support/fake_chat/platform.hpp"
#include "support/fake_chat/refusals.hpp"

namespace kestovan::test {

class FakeGoogleChat {
 public:
  // `private_key_pem`: the service account's key (PKCS#8 PEM), as `openssl genpkey` writes it.
  FakeGoogleChat(std::string client_email, std::string private_key_pem);
  FakeChatPlatform& platform() { return platform_; }
  std::string api_base() const { return platform_.http_url(); }
  std::string token_uri() const { return platform_.http_url() + "/token"; }
  std::size_t token_requests() const { return token_requests_.load(); }
  // The service-account key JSON with `token_uri` at this fake.
  std::string service_account_json() const;
  void refuse_create(std::size_t n, unsigned status, std::string body) {
    refusals_.refuse(n, ScriptedResponse::json(status, std::move(body)));
  }

 private:
  FakeChatPlatform platform_;
  Refusals refusals_;
  std::string email_;
  std::string pem_;
  std::atomic<std::size_t> token_requests_{0};
};

}  // namespace kestovan::test
