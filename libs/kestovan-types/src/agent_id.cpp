#include "kestovan/types/agent_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestovan::types {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string char_text(char c) {
  auto uc = static_cast<unsigned char>(c);
  if (uc < 0x20 || uc >= 0x7f) return fmt::format("\\x{:02x}", uc);
  return std::string(1, c);
}

// Positions in messages are 1-based over the whole input, prefix included.
std::string invalid_char(char c, std::size_t pos) {
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
      char_text(c), pos + 1);
}

}  // namespace

std::expected<base::Uuid, std::string> parse_uuid(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
  } else if (body.starts_with('{')) {
    if (!body.ends_with('}') || body.size() < 2)
      return std::unexpected(
          fmt::format("invalid length: expected 38 characters for braced format, found {}", text.size()));
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }

  for (std::size_t i = 0; i < body.size(); ++i)
    if (hex_value(body[i]) < 0 && body[i] != '-') return std::unexpected(invalid_char(body[i], offset + i));

  // The 32 hex digits, without the dashes of the hyphenated form.
  std::array<char, 32> hex{};
  if (body.size() == 36) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos != (body[i] == '-')) return std::unexpected(invalid_char(body[i], offset + i));
      if (!dash_pos) hex[n++] = body[i];
    }
  } else if (body.size() == 32 && offset == 0) {
    for (std::size_t i = 0; i < 32; ++i)
      if (body[i] == '-') return std::unexpected(invalid_char(body[i], offset + i));
    std::copy(body.begin(), body.end(), hex.begin());
  } else if (body.find('-') != std::string_view::npos || offset != 0) {
    return std::unexpected(
        fmt::format("invalid length: expected 36 characters for hyphenated format, found {}", body.size()));
  } else {
    return std::unexpected(fmt::format("invalid length: expected length 32 for simple format, found {}", body.size()));
  }

  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i)
    bytes[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  return base::Uuid(bytes);
}

base::DecodeStatus read_id_uuid(const base::Value& v, base::Uuid& out) {
  using base::ValueKind;
  if (v.kind == ValueKind::String) {
    auto u = parse_uuid(v.text);
    if (!u) return std::unexpected(std::move(base::custom_error("UUID parsing failed: " + u.error())).at(v));
    out = *u;
    return {};
  }
  if (v.kind == ValueKind::Binary) {
    if (auto u = base::Uuid::from_bytes(v.text)) {
      out = *u;
      return {};
    }
    return std::unexpected(base::custom_error(
        fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", v.text.size())));
  }
  return std::unexpected(base::invalid_type(v, "a formatted UUID string"));
}

}  // namespace kestovan::types
