#include "kestovan/base/uuid.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <random>

namespace kestovan::base {

namespace {
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

namespace {
// Random bytes for v4 ids, drawn from the CSPRNG a block at a time: one RAND_bytes call costs
// about as much as a turn's other id work, and a turn makes dozens of ids. Each thread has its
// own block; a forked child drops the block it inherited, so it never repeats its parent's ids.
// The fork is seen through a counter the child's atfork handler bumps: a load per id instead
// of a getpid system call.
std::atomic<std::uint64_t> g_fork_generation{1};
void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

class UuidEntropy {
 public:
  void take(std::uint8_t* out) {
    static const bool registered = (::pthread_atfork(nullptr, nullptr, &on_fork_child) == 0);
    const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_ || !registered) {
      generation_ = generation;
      used_ = kBlock;
    }
    if (used_ == kBlock) {
      if (RAND_bytes(block_.data(), static_cast<int>(kBlock)) != 1) {
        // No block this time: these 16 bytes come from the system's device.
        std::random_device rd;
        for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(rd());
        return;
      }
      used_ = 0;
    }
    std::memcpy(out, block_.data() + used_, 16);
    // Bytes handed out are not kept.
    std::memset(block_.data() + used_, 0, 16);
    used_ += 16;
  }

 private:
  static constexpr std::size_t kBlock = 16 * 32;
  std::array<std::uint8_t, kBlock> block_{};
  std::size_t used_ = kBlock;
  std::uint64_t generation_ = 0;
};
thread_local UuidEntropy t_uuid_entropy;
}  // namespace

Uuid Uuid::v4() {
  std::array<std::uint8_t, 16> b{};
  t_uuid_entropy.take(b.data());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Uuid Uuid::v5(const Uuid& ns, std::string_view name) {
  std::string data(reinterpret_cast<const char*>(ns.bytes_.data()), 16);
  data.append(name);
  // Fetched once: SHA1() looks the algorithm up in the provider tables at every call.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  EVP_Digest(data.data(), data.size(), digest, nullptr, md, nullptr);
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), digest, 16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Uuid Uuid::namespace_dns() { return *parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"); }
Uuid Uuid::namespace_url() { return *parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8"); }
Uuid Uuid::namespace_oid() { return *parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8"); }

std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.starts_with("urn:uuid:")) {
    t.remove_prefix(9);
    if (t.size() != 36) return std::nullopt;  // the urn form carries the hyphenated text only
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}')
    t = t.substr(1, 36);
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos != (t[i] == '-')) return std::nullopt;
      if (!dash_pos) hex += t[i];
    }
  } else if (t.size() == 32) {
    hex = std::string(t);
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_val(hex[2 * i]), lo = hex_val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Uuid(b);
}

std::optional<Uuid> Uuid::from_bytes(std::string_view raw) {
  if (raw.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), raw.data(), 16);
  return Uuid(b);
}

std::string Uuid::to_simple() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto x : bytes_) {
    out += kHex[x >> 4];
    out += kHex[x & 0x0F];
  }
  return out;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past the dash
    out[at++] = kHex[bytes_[i] >> 4];
    out[at++] = kHex[bytes_[i] & 0x0F];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_)
    if (b) return false;
  return true;
}

DecodeStatus read_uuid(const Value& v, Uuid& out) {
  if (v.kind == ValueKind::String) {
    if (auto u = Uuid::parse(v.text)) {
      out = *u;
      return {};
    }
    return std::unexpected(invalid_value(v, "a UUID"));
  }
  if (v.kind == ValueKind::Binary) {
    if (auto u = Uuid::from_bytes(v.text)) {
      out = *u;
      return {};
    }
    return std::unexpected(invalid_length(v.text.size(), "16 bytes"));
  }
  return std::unexpected(invalid_type(v, "a UUID"));
}

Value write_uuid(const Uuid& id, const WriteCtx& ctx) {
  if (ctx.format == Format::MsgPack)
    return Value::from_bytes(std::string_view(reinterpret_cast<const char*>(id.bytes().data()), 16));
  return Value::from_string(id.to_string());
}

}  // namespace kestovan::base
