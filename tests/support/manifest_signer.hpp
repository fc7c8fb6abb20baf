#pragma once
// An Ed25519 key made for a test, signing agent manifests as a publisher of manifests would.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::test {

class ManifestSigner {
 public:
  ManifestSigner() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    key_.reset(raw);
  }
  std::vector<std::uint8_t> public_key() const {
    std::vector<std::uint8_t> pk(32);
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &len);
    return pk;
  }
  std::vector<std::uint8_t> sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }
  // The manifest's SHA-256 in lower-case hex, worked out here rather than by the code under test.
  static std::string content_hash(std::string_view manifest) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(manifest.data(), manifest.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xf];
    }
    return out;
  }
  // The document as the spawn route receives it.
  nlohmann::json document(const std::string& manifest) const {
    const std::string hash = content_hash(manifest);
    return {{"manifest", manifest},
            {"content_hash", hash},
            {"signature", sign(hash)},
            {"signer_public_key", public_key()},
            {"signer_id", "release-bot"}};
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace kestovan::test
