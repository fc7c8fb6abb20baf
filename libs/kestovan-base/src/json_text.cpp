#include "kestovan/base/json_text.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"

namespace kestovan::base {

// Valid UTF-8 is written here directly, since going through a JSON value and its serializer
// costs more than a thousand instructions a string; text with invalid bytes takes nlohmann's
// own path, which replaces them.
void append_json_string(std::string& out, std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii && !utf8::is_valid(s)) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string compact_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// A string's written size: quotes, two-byte escapes, \u00XX for other control bytes. Text
// with bytes above ASCII goes through the writer itself, which replaces invalid UTF-8.
std::size_t string_size(const std::string& s) {
  std::size_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return compact_json(nlohmann::json(s)).size();
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

std::size_t digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

std::size_t compact_json_size(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::object: {
      std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1) + j.size();  // braces, commas, colons
      for (auto it = j.begin(); it != j.end(); ++it) n += string_size(it.key()) + compact_json_size(it.value());
      return n;
    }
    case T::array: {
      std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);
      for (const auto& v : j) n += compact_json_size(v);
      return n;
    }
    case T::string:
      return string_size(j.get_ref<const std::string&>());
    case T::boolean:
      return j.get<bool>() ? 4 : 5;
    case T::null:
      return 4;
    case T::number_unsigned:
      return digits(j.get<std::uint64_t>());
    case T::number_integer: {
      const auto v = j.get<std::int64_t>();
      // The magnitude of the lowest value does not fit in an int64_t.
      return v < 0 ? 1 + digits(static_cast<std::uint64_t>(-(v + 1)) + 1) : digits(static_cast<std::uint64_t>(v));
    }
    default:  // floats, binary, discarded: as the writer has them
      return compact_json(j).size();
  }
}

}  // namespace kestovan::base
