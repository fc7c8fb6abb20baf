#pragma once
// Signed agent manifests: the manifest text travels with its SHA-256 content hash and a
// detached Ed25519 signature over that hash's hex text. Verification only checks that the
// envelope is consistent with the public key it carries; trust in the key is the caller's.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

namespace signing_detail {
// Byte lists are JSON arrays of integers 0..255 only; text forms (hex, Base64) are refused.
base::DecodeStatus read_byte_list(const base::Value& v, base::Bytes& out);
}  // namespace signing_detail

// The SHA-256 of the text's bytes exactly as given, as 64 lower-case hex digits.
std::string hash_manifest(std::string_view manifest);

struct SignedManifest {
  std::string manifest;           // the agent.toml text exactly as signed
  std::string content_hash;       // hash_manifest(manifest)
  base::Bytes signature;          // Ed25519, 64 bytes
  base::Bytes signer_public_key;  // Ed25519 compressed point, 32 bytes
  std::string signer_id;          // a label; not used by verify

  // Checks the hash, the key and the signature over the 64 hex characters of
  // `content_hash`; the error is a plain message.
  std::expected<void, std::string> verify() const;

  static constexpr std::string_view record_name = "SignedManifest";
  static constexpr auto fields = base::record_fields(
      base::field("manifest", &SignedManifest::manifest).required(),
      base::field("content_hash", &SignedManifest::content_hash).required(),
      base::field("signature", &SignedManifest::signature).required().reader(&signing_detail::read_byte_list),
      base::field("signer_public_key", &SignedManifest::signer_public_key)
          .required()
          .reader(&signing_detail::read_byte_list),
      base::field("signer_id", &SignedManifest::signer_id).required());
};

}  // namespace kestovan::types

// Readers and writers compiled once, in manifest_signing.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::SignedManifest);
