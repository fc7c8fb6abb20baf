#include "adapters/teams/bot_token_check.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "adapters/webhook_frame/frame.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

bool rs256_verify(std::string_view n, std::string_view e, std::string_view data, std::string_view signature) {
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* kctx = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_MD_CTX* md = nullptr;
  bool ok = false;
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(kctx) == 1 &&
      EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1 && (md = EVP_MD_CTX_new()) &&
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1) {
    ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(kctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return ok;
}

BotTokenCheck::BotTokenCheck(base::HttpClient client, std::string openid_url, std::string app_id)
    : client_(std::move(client)), openid_url_(std::move(openid_url)), app_id_(std::move(app_id)) {}

asio::awaitable<ChannelResult<>> BotTokenCheck::refresh_keys() {
  auto meta_request = base::HttpRequest::get(openid_url_);
  auto meta = co_await client_.send(std::move(meta_request));
  if (!meta || !meta->is_success()) co_return std::unexpected(std::string("OpenID metadata unavailable"));
  json doc = json::parse(meta->body, nullptr, false);
  if (!doc.is_object() || !doc["jwks_uri"].is_string()) co_return std::unexpected(std::string("no jwks_uri"));
  auto keys_request = base::HttpRequest::get(doc["jwks_uri"].get<std::string>());
  auto keys = co_await client_.send(std::move(keys_request));
  if (!keys || !keys->is_success()) co_return std::unexpected(std::string("signing keys unavailable"));
  json set = json::parse(keys->body, nullptr, false);
  if (!set.is_object() || !set["keys"].is_array()) co_return std::unexpected(std::string("no keys"));
  std::map<std::string, Key> found;
  for (const auto& k : set["keys"]) {
    if (!k.is_object() || k.value("kty", "") != "RSA" || !k["kid"].is_string()) continue;
    auto n = hooks::base64url_decode(k.value("n", ""));
    auto e = hooks::base64url_decode(k.value("e", ""));
    if (n && e) found[k["kid"].get<std::string>()] = Key{std::move(*n), std::move(*e)};
  }
  std::lock_guard lock(mu_);
  keys_ = std::move(found);
  fetched_ = std::chrono::steady_clock::now();
  co_return ChannelResult<>{};
}

asio::awaitable<std::optional<std::string>> BotTokenCheck::check(std::string_view authorization) {
  if (!authorization.starts_with("Bearer ")) co_return std::string("no bearer token");
  const std::string_view jwt = authorization.substr(7);
  const auto dot1 = jwt.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : jwt.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) co_return std::string("not a JSON Web Token");
  auto header_text = hooks::base64url_decode(jwt.substr(0, dot1));
  auto payload_text = hooks::base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = hooks::base64url_decode(jwt.substr(dot2 + 1));
  if (!header_text || !payload_text || !signature) co_return std::string("not base64url");
  json header = json::parse(*header_text, nullptr, false);
  json payload = json::parse(*payload_text, nullptr, false);
  if (!header.is_object() || !payload.is_object()) co_return std::string("not JSON");
  if (header.value("alg", "") != "RS256" || !header["kid"].is_string()) co_return std::string("not RS256 with a kid");
  const std::string kid = header["kid"].get<std::string>();

  std::optional<Key> key;
  bool stale = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(kid); it != keys_.end()) key = it->second;
    const auto age = std::chrono::steady_clock::now() - fetched_;
    // Keys roll over: an unknown kid refreshes the set, at most once a minute.
    stale = keys_.empty() || age > std::chrono::hours(24) || (!key && age > std::chrono::minutes(1));
  }
  if (stale) {
    (void)co_await refresh_keys();
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(kid); it != keys_.end()) key = it->second;
  }
  if (!key) co_return std::string("unknown signing key");
  if (!rs256_verify(key->n, key->e, jwt.substr(0, dot2), *signature)) co_return std::string("bad signature");

  if (payload.value("iss", "") != kBotFrameworkIssuer) co_return std::string("wrong issuer");
  bool audience = false;
  if (payload["aud"].is_string()) audience = payload["aud"].get<std::string>() == app_id_;
  if (payload["aud"].is_array()) {
    for (const auto& a : payload["aud"]) audience = audience || (a.is_string() && a.get<std::string>() == app_id_);
  }
  if (!audience) co_return std::string("wrong audience");
  const std::int64_t now = hooks::now_millis() / 1000;
  const std::int64_t skew = clock_skew.count();
  if (!payload["exp"].is_number_integer() || payload["exp"].get<std::int64_t>() + skew < now)
    co_return std::string("expired");
  if (payload.contains("nbf") &&
      (!payload["nbf"].is_number_integer() || payload["nbf"].get<std::int64_t>() - skew > now))
    co_return std::string("not yet valid");
  co_return std::nullopt;
}

}  // namespace kestovan::channels
