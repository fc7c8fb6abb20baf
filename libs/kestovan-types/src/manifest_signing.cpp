#include "kestovan/types/manifest_signing.hpp"

#include <openssl/evp.h>

#include <array>
#include <span>

#include "kestovan/base/crypto.hpp"

namespace kestovan::types {

namespace signing_detail {

base::DecodeStatus read_byte_list(const base::Value& v, base::Bytes& out) {
  if (v.kind == base::ValueKind::Array || v.kind == base::ValueKind::Binary)
    return base::Codec<base::Bytes>::read(v, out);
  return std::unexpected(base::invalid_type(v, "a sequence"));
}

}  // namespace signing_detail

std::string hash_manifest(std::string_view manifest) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(manifest.data(), manifest.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::expected<void, std::string> SignedManifest::verify() const {
  const std::string computed = hash_manifest(manifest);
  if (computed != content_hash)
    return std::unexpected("content hash mismatch: expected " + content_hash + " but manifest hashes to " + computed);
  return base::ed25519_verify(
      signer_public_key,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content_hash.data()), content_hash.size()),
      signature);
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::SignedManifest);
