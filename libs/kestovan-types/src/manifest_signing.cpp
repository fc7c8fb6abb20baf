#include "kestovan/types/manifest_signing.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace kestovan::types {

namespace signing_detail {

base::DecodeStatus read_byte_list(const base::Value& v, base::Bytes& out) {
  if (v.kind == base::ValueKind::Array || v.kind == base::ValueKind::Binary)
    return base::Codec<base::Bytes>::read(v, out);
  return std::unexpected(base::invalid_type(v, "a sequence"));
}

}  // namespace signing_detail

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Decodes a compressed Edwards25519 point as RFC 8032 (5.1.3) does, reporting why an
// encoding is not a point. OpenSSL accepts any 32 bytes as a raw key and only fails later,
// so the check is done here to give the key its own error.
std::expected<void, std::string> check_ed25519_point(const std::uint8_t* bytes) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn(), d = bn(), y = bn(), u = bn(), v = bn(), x = bn(), t = bn(), e = bn(), one = bn();
  if (!ctx || !p || !d || !y || !u || !v || !x || !t || !e || !one)
    return std::unexpected(std::string("out of memory"));

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_one(one.get());
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());

  std::array<std::uint8_t, 32> le{};
  std::copy(bytes, bytes + 32, le.begin());
  const bool x_sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  BN_lebin2bn(le.data(), 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0)
    return std::unexpected(std::string("cannot decompress Edwards point: y coordinate out of range"));

  // u = y^2 - 1, v = d y^2 + 1
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());

  // x = u v^3 (u v^7)^((p-5)/8)
  Bn v3 = bn(), v7 = bn();
  BN_mod_sqr(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(v3.get(), t.get(), v.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(v7.get(), t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), v7.get(), p.get(), ctx.get());
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 5);
  BN_rshift(e.get(), e.get(), 3);
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get());

  // v x^2 must be u or -u.
  Bn vx2 = bn(), neg_u = bn();
  BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
  BN_mod_mul(vx2.get(), v.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get());
  if (BN_cmp(vx2.get(), u.get()) != 0 && BN_cmp(vx2.get(), neg_u.get()) != 0)
    return std::unexpected(std::string("cannot decompress Edwards point: not on the curve"));
  // Where v x^2 = -u the root is x * 2^((p-1)/4); only whether x is zero matters below, and
  // that factor does not change it.
  if (BN_is_zero(x.get()) && x_sign)
    return std::unexpected(std::string("cannot decompress Edwards point: x is zero but its sign bit is set"));
  return {};
}

}  // namespace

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
  if (signer_public_key.size() != 32)
    return std::unexpected(std::string("invalid public key length (expected 32 bytes)"));
  if (auto point = check_ed25519_point(signer_public_key.data()); !point)
    return std::unexpected("invalid public key: " + point.error());

  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer_public_key.data(), signer_public_key.size()));
  if (!key) return std::unexpected("invalid public key: " + openssl_error("key rejected"));

  if (signature.size() != 64) return std::unexpected(std::string("invalid signature length (expected 64 bytes)"));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::unexpected("signature verification failed: " + openssl_error("verifier unavailable"));
  // The signed message is the 64 ASCII hex characters of the content hash.
  const int ok = EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                                  reinterpret_cast<const unsigned char*>(content_hash.data()), content_hash.size());
  if (ok != 1) return std::unexpected("signature verification failed: " + openssl_error("signature does not match"));
  return {};
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::SignedManifest);
