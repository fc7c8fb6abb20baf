#include "support/fake_chat/teams.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>

namespace kestovan::test {

namespace {

std::string b64url(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n))));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}
std::string b64url(const std::string& s) { return b64url(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

std::string bn_b64url(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return b64url(bytes);
}

std::string sign_jwt(EVP_PKEY* key, const nlohmann::json& header, const nlohmann::json& claims) {
  const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return input + "." + b64url(sig);
}

}  // namespace

struct FakeTeams::Keys {
  EVP_PKEY* served = EVP_RSA_gen(2048);
  EVP_PKEY* stranger = EVP_RSA_gen(2048);
  ~Keys() {
    EVP_PKEY_free(served);
    EVP_PKEY_free(stranger);
  }
};

FakeTeams::FakeTeams(std::string app_id, std::string app_password)
    : keys_(std::make_unique<Keys>()), app_id_(std::move(app_id)) {
  auto& server = platform_.server();
  const std::string form = "grant_type=client_credentials&client_id=" + app_id_ + "&client_secret=" + app_password +
                           "&scope=https%3A%2F%2Fapi.botframework.com%2F.default";
  server.handle("POST", "/botframework.com/oauth2/v2.0/token", [this, form](const RecordedRequest& r) {
    if (r.body != form) return ScriptedResponse::json(401, R"({"error":"invalid_client"})");
    const auto n = ++token_requests_;
    nlohmann::json reply = {{"token_type", "Bearer"}, {"access_token", "teams-token-" + std::to_string(n)}};
    std::lock_guard lock(mu_);
    if (lifetime_) reply["expires_in"] = *lifetime_;
    return ScriptedResponse::json(200, reply.dump());
  });
  server.handle("GET", "/v1/.well-known/openidconfiguration", [this](const RecordedRequest&) {
    return ScriptedResponse::json(200, nlohmann::json{{"issuer", "https://api.botframework.com"},
                                                      {"jwks_uri", platform_.http_url() + "/v1/.well-known/keys"}}
                                           .dump());
  });
  const nlohmann::json jwks = {{"keys",
                                {{{"kty", "RSA"},
                                  {"use", "sig"},
                                  {"kid", "test-key"},
                                  {"n", bn_b64url(keys_->served, OSSL_PKEY_PARAM_RSA_N)},
                                  {"e", bn_b64url(keys_->served, OSSL_PKEY_PARAM_RSA_E)}}}}};
  server.enqueue("GET", "/v1/.well-known/keys", ScriptedResponse::json(200, jwks.dump()));
  server.handle("POST", "/teams/v3/conversations/*", [this](const RecordedRequest& r) {
    if (!r.header("Authorization").value_or("").starts_with("Bearer teams-token-"))
      return ScriptedResponse::json(401, R"({"message":"Authorization has been denied for this request."})");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.value("type", "") == "typing") return ScriptedResponse::json(200, "{}");
    if (auto refused = refusals_.next()) return *refused;
    std::string chat = r.path.substr(std::string("/teams/v3/conversations/").size());
    chat = chat.substr(0, chat.find('/'));
    platform_.record_sent(SentMessage{"teams", chat, j.value("text", ""), "", r});
    return ScriptedResponse::json(201, R"({"id":"1"})");
  });
}

FakeTeams::~FakeTeams() = default;

void FakeTeams::token_lifetime(std::optional<long> seconds) {
  std::lock_guard lock(mu_);
  lifetime_ = seconds;
}

std::string FakeTeams::bearer(const nlohmann::json& claims, const std::string& kid) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json all = {
      {"iss", "https://api.botframework.com"}, {"aud", app_id_}, {"nbf", now - 10}, {"exp", now + 3600}};
  for (auto& [k, v] : claims.items()) all[k] = v;
  return "Bearer " + sign_jwt(keys_->served, {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid}}, all);
}

std::string FakeTeams::bearer_from_stranger() const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json all = {{"iss", "https://api.botframework.com"}, {"aud", app_id_}, {"exp", now + 3600}};
  return "Bearer " + sign_jwt(keys_->stranger, {{"alg", "RS256"}, {"kid", "test-key"}}, all);
}

}  // namespace kestovan::test
