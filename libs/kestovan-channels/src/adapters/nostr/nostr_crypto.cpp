#include "adapters/nostr/nostr_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_text.hpp"

namespace kestovan::channels::nostr {

namespace {

constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t bech32_polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto v : values) {
    const auto top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

std::vector<std::uint8_t> bech32_hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

// Regroups bits (8 to 5 or 5 to 8); nothing when the padding is not zero.
std::optional<std::vector<std::uint8_t>> regroup(const std::vector<std::uint8_t>& in, int from, int to, bool pad) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::vector<std::uint8_t> out;
  const std::uint32_t maxv = (1u << to) - 1;
  for (auto v : in) {
    if ((v >> from) != 0) return std::nullopt;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return std::nullopt;
  }
  return out;
}

const secp256k1_context* secp() {
  static secp256k1_context* ctx = [] {
    auto* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    // Blinding only; an unrandomised context is as correct, merely less guarded.
    if (RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c, seed) != 1) return c;
    return c;
  }();
  return ctx;
}

int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(output, x32, 32);
  return 1;
}

std::optional<Bytes32> bytes32(std::string_view hex) {
  auto raw = from_hex(hex);
  if (!raw || raw->size() != 32) return std::nullopt;
  Bytes32 out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// AES-256-CBC with PKCS#7 padding; nothing when OpenSSL refuses (a bad padding on decrypt).
std::optional<std::string> aes_cbc(bool encrypt, const Bytes32& key, const std::uint8_t* iv, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  std::string out(in.size() + 32, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

std::optional<Bech32> bech32_decode(std::string_view text) {
  if (text.size() < 8 || text.size() > 1023) return std::nullopt;
  bool lower = false;
  bool upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return std::nullopt;
  std::string s(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto sep = s.rfind('1');
  if (sep == std::string::npos || sep == 0 || sep + 7 > s.size()) return std::nullopt;
  std::vector<std::uint8_t> values;
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    const auto at = kBech32Charset.find(s[i]);
    if (at == std::string_view::npos) return std::nullopt;
    values.push_back(static_cast<std::uint8_t>(at));
  }
  const std::string hrp = s.substr(0, sep);
  auto check = bech32_hrp_expand(hrp);
  check.insert(check.end(), values.begin(), values.end());
  if (bech32_polymod(check) != 1) return std::nullopt;
  values.resize(values.size() - 6);
  auto bytes = regroup(values, 5, 8, false);
  if (!bytes) return std::nullopt;
  return Bech32{hrp, std::move(*bytes)};
}

std::string bech32_encode(std::string_view hrp, const std::vector<std::uint8_t>& bytes) {
  auto values = *regroup(bytes, 8, 5, true);
  auto check = bech32_hrp_expand(hrp);
  check.insert(check.end(), values.begin(), values.end());
  check.insert(check.end(), 6, 0);
  const auto mod = bech32_polymod(check) ^ 1;
  for (int i = 0; i < 6; ++i) values.push_back(static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31));
  std::string out(hrp);
  out += '1';
  for (auto v : values) out += kBech32Charset[v];
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::expected<Bytes32, std::string> parse_secret_key(std::string_view text) {
  if (text.starts_with("nsec1")) {
    auto decoded = bech32_decode(text);
    if (!decoded || decoded->hrp != "nsec" || decoded->data.size() != 32) {
      return std::unexpected(std::string("the nsec key is not valid bech32 of 32 bytes"));
    }
    Bytes32 out;
    std::copy(decoded->data.begin(), decoded->data.end(), out.begin());
    return out;
  }
  if (text.size() != 64) return std::unexpected(std::string("the key is neither 64 hex digits nor an nsec key"));
  auto raw = bytes32(text);
  if (!raw) return std::unexpected(std::string("the key is neither 64 hex digits nor an nsec key"));
  return *raw;
}

std::expected<Keys, std::string> Keys::from_secret(const Bytes32& secret) {
  secp256k1_keypair pair;
  if (secp256k1_keypair_create(secp(), &pair, secret.data()) != 1) {
    return std::unexpected(std::string("the key is not a valid secp256k1 secret key"));
  }
  secp256k1_xonly_pubkey xonly;
  unsigned char pub[32];
  if (secp256k1_keypair_xonly_pub(secp(), &xonly, nullptr, &pair) != 1 ||
      secp256k1_xonly_pubkey_serialize(secp(), pub, &xonly) != 1) {
    return std::unexpected(std::string("the key is not a valid secp256k1 secret key"));
  }
  OPENSSL_cleanse(&pair, sizeof pair);
  Keys keys;
  keys.secret_ = secret;
  keys.public_hex_ = to_hex(pub, 32);
  return keys;
}

Keys::~Keys() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

std::string Keys::sign(const Bytes32& message, const std::optional<Bytes32>& aux) const {
  secp256k1_keypair pair;
  if (secp256k1_keypair_create(secp(), &pair, secret_.data()) != 1) return {};
  Bytes32 rand{};
  if (aux) {
    rand = *aux;
  } else {
    (void)RAND_bytes(rand.data(), static_cast<int>(rand.size()));
  }
  unsigned char sig[64];
  const bool ok = secp256k1_schnorrsig_sign32(secp(), sig, message.data(), &pair, rand.data()) == 1;
  OPENSSL_cleanse(&pair, sizeof pair);
  return ok ? to_hex(sig, 64) : std::string();
}

std::optional<Bytes32> Keys::shared_secret(std::string_view peer_hex) const {
  auto x = bytes32(peer_hex);
  if (!x) return std::nullopt;
  unsigned char compressed[33];
  compressed[0] = 0x02;  // an x-only key stands for the point with even y
  std::memcpy(compressed + 1, x->data(), 32);
  secp256k1_pubkey peer;
  if (secp256k1_ec_pubkey_parse(secp(), &peer, compressed, sizeof compressed) != 1) return std::nullopt;
  Bytes32 shared;
  if (secp256k1_ecdh(secp(), shared.data(), &peer, secret_.data(), copy_x, nullptr) != 1) return std::nullopt;
  return shared;
}

bool verify_signature(std::string_view pubkey_hex, std::string_view id_hex, std::string_view sig_hex) {
  auto pub = bytes32(pubkey_hex);
  auto id = bytes32(id_hex);
  auto sig = from_hex(sig_hex);
  if (!pub || !id || !sig || sig->size() != 64) return false;
  secp256k1_xonly_pubkey xonly;
  if (secp256k1_xonly_pubkey_parse(secp(), &xonly, pub->data()) != 1) return false;
  return secp256k1_schnorrsig_verify(secp(), sig->data(), id->data(), id->size(), &xonly) == 1;
}

std::string event_id(const nlohmann::json& event) {
  auto at = [&](const char* key) -> nlohmann::json {
    auto it = event.find(key);
    return it == event.end() ? nlohmann::json() : *it;
  };
  const nlohmann::json form =
      nlohmann::json::array({0, at("pubkey"), at("created_at"), at("kind"), at("tags"), at("content")});
  return base::sha256_hex(base::compact_json(form));
}

bool verify_event(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  for (const char* key : {"id", "pubkey", "sig", "content"}) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return false;
  }
  for (const char* key : {"created_at", "kind"}) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_number_integer()) return false;
  }
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return false;
  const auto id = event["id"].get<std::string>();
  if (event_id(event) != id) return false;
  return verify_signature(event["pubkey"].get<std::string>(), id, event["sig"].get<std::string>());
}

std::string nip04_encrypt(const Bytes32& shared, std::string_view text,
                          const std::optional<std::array<std::uint8_t, 16>>& iv) {
  std::array<std::uint8_t, 16> v{};
  if (iv) {
    v = *iv;
  } else {
    (void)RAND_bytes(v.data(), static_cast<int>(v.size()));
  }
  auto sealed = aes_cbc(true, shared, v.data(), text).value_or(std::string());
  return base::base64_encode(sealed) +
         "?iv=" + base::base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

std::optional<std::string> nip04_decrypt(const Bytes32& shared, std::string_view payload) {
  const auto mark = payload.find("?iv=");
  if (mark == std::string_view::npos) return std::nullopt;
  auto sealed = base::base64_decode(payload.substr(0, mark));
  auto iv = base::base64_decode(payload.substr(mark + 4));
  if (!sealed || !iv || iv->size() != 16) return std::nullopt;
  return aes_cbc(false, shared, reinterpret_cast<const std::uint8_t*>(iv->data()), *sealed);
}

}  // namespace kestovan::channels::nostr
