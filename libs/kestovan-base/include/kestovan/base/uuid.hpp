#pragma once
// UUIDs: random version 4 and name-based version 5. Text form is lower-case hyphenated;
// parsing accepts the hyphenated, simple (32 hex digits), braced and "urn:uuid:" forms.
// Records write a UUID as its text in JSON and TOML and as 16 bytes in MessagePack.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::base {

class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& b) : bytes_(b) {}

  static Uuid v4();
  static Uuid v5(const Uuid& ns, std::string_view name);
  static constexpr Uuid nil() { return Uuid(); }
  static std::optional<Uuid> parse(std::string_view text);
  static std::optional<Uuid> from_bytes(std::string_view raw);  // exactly 16 bytes

  // Well-known namespaces for v5.
  static Uuid namespace_dns();
  static Uuid namespace_url();
  static Uuid namespace_oid();

  std::string to_string() const;
  std::string to_simple() const;  // 32 hex digits
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;
  int version() const { return bytes_[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Shared reading of the text or 16-byte form, for UUID newtypes too.
DecodeStatus read_uuid(const Value& v, Uuid& out);
Value write_uuid(const Uuid& id, const WriteCtx& ctx);

template <>
struct Codec<Uuid> {
  static DecodeStatus read(const Value& v, Uuid& out) { return read_uuid(v, out); }
  static Value write(const Uuid& id, const WriteCtx& ctx) { return write_uuid(id, ctx); }
};

}  // namespace kestovan::base

template <>
struct std::hash<kestovan::base::Uuid> {
  std::size_t operator()(const kestovan::base::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
