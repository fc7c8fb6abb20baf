#pragma once
// A fixed Ed25519 key for sideloaded dashboard bundles in tests (they name its public half in
// KESTOVAN_DASHBOARD_SIGN_PUBKEY), and a signer for release descriptions made with it. For
// tests only: the private half is public, so no build trusts it by itself.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "kestovan/base/crypto.hpp"

namespace kestovan::test {

class DashboardSigner {
 public:
  // The test key by default; any other 32-byte seed for a key the build does not trust.
  explicit DashboardSigner(std::string_view seed_hex = kTestSeed) {
    unsigned char seed[32];
    for (std::size_t i = 0; i < 32; ++i)
      seed[i] = static_cast<unsigned char>(std::stoi(std::string(seed_hex.substr(i * 2, 2)), nullptr, 16));
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  }
  // Standard base64 of the 64-byte signature over the text.
  std::string sign_base64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return base::base64_encode(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

  // Standard base64 of the 32-byte public half, the form the key setting takes.
  std::string public_key_base64() const {
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_.get(), pub, &len);
    return base::base64_encode(std::string_view(reinterpret_cast<const char*>(pub), len));
  }

  static constexpr std::string_view kTestSeed = "f383051fd33ed54d75fe23d868d6970ccc8968f152d27ef071109828cdc20568";
  static constexpr std::string_view kOtherSeed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace kestovan::test
