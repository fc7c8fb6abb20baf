#pragma once
// Identifiers of agents, sessions and users. Three distinct types around one UUID each, so
// an agent id can never be passed where a session or user id is expected.
//
// Text form: lower-case hyphenated 36 characters. Records write the text in JSON and TOML
// and the 16 raw bytes in MessagePack; readers accept the bytes or any of the four text
// forms (simple, hyphenated, braced, "urn:uuid:").

#include <fmt/core.h>

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::types {

// Parses the four standard UUID text forms. The error names the offending character and
// its position, or the wrong length.
std::expected<base::Uuid, std::string> parse_uuid(std::string_view text);

// Reads an id from a record value: 16-byte bin or text; anything else expects
// "a formatted UUID string".
base::DecodeStatus read_id_uuid(const base::Value& v, base::Uuid& out);

template <class Tag>
class BasicId {
 public:
  constexpr BasicId() = default;
  explicit constexpr BasicId(const base::Uuid& u) : uuid_(u) {}

  // A fresh random version-4 identifier.
  static BasicId generate() { return BasicId(base::Uuid::v4()); }

  static std::expected<BasicId, std::string> from_str(std::string_view text) {
    auto u = parse_uuid(text);
    if (!u) return std::unexpected(std::move(u.error()));
    return BasicId(*u);
  }

  const base::Uuid& uuid() const { return uuid_; }
  std::string to_string() const { return uuid_.to_string(); }
  // "AgentId(0e2c...)", for log fields and test output.
  std::string debug_string() const { return std::string(Tag::kName) + "(" + to_string() + ")"; }

  friend constexpr auto operator<=>(const BasicId&, const BasicId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const BasicId& id) { return os << id.to_string(); }

 private:
  base::Uuid uuid_{};
};

struct AgentIdTag {
  static constexpr std::string_view kName = "AgentId";
};
struct SessionIdTag {
  static constexpr std::string_view kName = "SessionId";
};
struct UserIdTag {
  static constexpr std::string_view kName = "UserId";
};

using AgentId = BasicId<AgentIdTag>;
using SessionId = BasicId<SessionIdTag>;
using UserId = BasicId<UserIdTag>;

}  // namespace kestovan::types

namespace kestovan::base {
template <class Tag>
struct Codec<kestovan::types::BasicId<Tag>> {
  static DecodeStatus read(const Value& v, kestovan::types::BasicId<Tag>& out) {
    Uuid u;
    if (auto r = kestovan::types::read_id_uuid(v, u); !r) return r;
    out = kestovan::types::BasicId<Tag>(u);
    return {};
  }
  static Value write(const kestovan::types::BasicId<Tag>& id, const WriteCtx& ctx) {
    return write_uuid(id.uuid(), ctx);
  }
};
}  // namespace kestovan::base

template <class Tag>
struct std::hash<kestovan::types::BasicId<Tag>> {
  std::size_t operator()(const kestovan::types::BasicId<Tag>& id) const noexcept {
    return std::hash<kestovan::base::Uuid>{}(id.uuid());
  }
};

template <class Tag>
struct fmt::formatter<kestovan::types::BasicId<Tag>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestovan::types::BasicId<Tag>& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
