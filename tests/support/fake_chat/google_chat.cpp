#include "support/fake_chat/google_chat.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

namespace kestovan::test {

namespace {

std::string unb64url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  std::string out(s.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
    out.pop_back();
  }
  return out;
}

std::string form_value(const std::string& body, const std::string& key) {
  auto at = body.find(key + "=");
  if (at == std::string::npos) return {};
  auto end = body.find('&', at);
  std::string v =
      body.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

bool verify(const std::string& pem, const std::string& input, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

FakeGoogleChat::FakeGoogleChat(std::string client_email, std::string private_key_pem)
    : email_(std::move(client_email)), pem_(std::move(private_key_pem)) {
  platform_.server().handle("POST", "/token", [this](const RecordedRequest& r) {
    if (form_value(r.body, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer")
      return ScriptedResponse::json(400, R"({"error":"unsupported_grant_type"})");
    const std::string jwt = form_value(r.body, "assertion");
    const auto d1 = jwt.find('.');
    const auto d2 = jwt.find('.', d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos ||
        !verify(pem_, jwt.substr(0, d2), unb64url(jwt.substr(d2 + 1))))
      return ScriptedResponse::json(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
    auto claims = nlohmann::json::parse(unb64url(jwt.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
    if (!claims.is_object() || claims.value("iss", "") != email_ || claims.value("aud", "") != token_uri() ||
        claims.value("scope", "").find("auth/chat.bot") == std::string::npos)
      return ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
    const auto n = ++token_requests_;
    return ScriptedResponse::json(
        200,
        nlohmann::json{{"access_token", "ya29.t" + std::to_string(n)}, {"expires_in", 3599}, {"token_type", "Bearer"}}
            .dump());
  });
  platform_.server().handle("POST", "/v1/spaces/*", [this](const RecordedRequest& r) {
    if (!r.header("Authorization").value_or("").starts_with("Bearer ya29.t"))
      return ScriptedResponse::json(401, R"({"error":{"code":401}})");
    if (auto refused = refusals_.next()) return *refused;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    std::string space = r.path.substr(4, r.path.rfind("/messages") - 4);
    platform_.record_sent(SentMessage{"google_chat", space, j.value("text", ""), "", r});
    return ScriptedResponse::json(200, R"({"name":"spaces/x/messages/1"})");
  });
}

std::string FakeGoogleChat::service_account_json() const {
  return nlohmann::json{
      {"type", "service_account"}, {"client_email", email_}, {"private_key", pem_}, {"token_uri", token_uri()}}
      .dump();
}

}  // namespace kestovan::test
