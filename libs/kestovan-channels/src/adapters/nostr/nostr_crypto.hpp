#pragma once
// The cryptography of Nostr direct messages: bech32 (NIP-19 keys), x-only secp256k1 keys,
// BIP-340 Schnorr signatures over event ids (NIP-01), and NIP-04's AES-256-CBC encryption
// under the ECDH shared point's x coordinate. secp256k1 and OpenSSL stay in the .cpp file.

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/secret.hpp"

namespace kestovan::channels::nostr {

using Bytes32 = std::array<std::uint8_t, 32>;

struct Bech32 {
  std::string hrp;
  std::vector<std::uint8_t> data;  // the payload as 8-bit bytes
};
// Decodes a bech32 string (checksum checked, one case only); nothing when it is not one.
std::optional<Bech32> bech32_decode(std::string_view text);
std::string bech32_encode(std::string_view hrp, const std::vector<std::uint8_t>& bytes);

std::string to_hex(const std::uint8_t* data, std::size_t n);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);

// The secret key of 64 hex digits or an "nsec1..." string; an error text for anything else.
std::expected<Bytes32, std::string> parse_secret_key(std::string_view text);

class Keys {
 public:
  static std::expected<Keys, std::string> from_secret(const Bytes32& secret);
  ~Keys();
  Keys(const Keys&) = default;
  Keys& operator=(const Keys&) = default;

  // The x-only public key, 64 lower-case hex digits.
  const std::string& public_hex() const { return public_hex_; }
  // BIP-340 signature of a 32-byte message; `aux` random unless given.
  std::string sign(const Bytes32& message, const std::optional<Bytes32>& aux = std::nullopt) const;
  // The NIP-04 shared secret with `peer_hex` (an x-only key); nothing for a key not on the curve.
  std::optional<Bytes32> shared_secret(std::string_view peer_hex) const;

 private:
  Keys() = default;
  Bytes32 secret_{};
  std::string public_hex_;
};

bool verify_signature(std::string_view pubkey_hex, std::string_view id_hex, std::string_view sig_hex);

// sha256 of [0, pubkey, created_at, kind, tags, content] written without white space.
std::string event_id(const nlohmann::json& event);
// Whether `event` carries a correct id and a valid signature of it.
bool verify_event(const nlohmann::json& event);

// "<base64 ciphertext>?iv=<base64 iv>"; `iv` random unless given.
std::string nip04_encrypt(const Bytes32& shared, std::string_view text,
                          const std::optional<std::array<std::uint8_t, 16>>& iv = std::nullopt);
std::optional<std::string> nip04_decrypt(const Bytes32& shared, std::string_view payload);

}  // namespace kestovan::channels::nostr
