#include "kestovan/base/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"

namespace kestovan::base {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes in `w` needs a look of its own: below U+0020, a quote, a
// backslash, or (with `highs` set) above ASCII. Each test can flag a byte that does not
// qualify but never misses one that does; a flagged word only goes through the byte loop.
bool needs_look(std::uint64_t w, std::uint64_t highs) {
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | (w & highs)) != 0;
}

}  // namespace

// Valid UTF-8 is written here directly, since going through a JSON value and its serializer
// costs more than a thousand instructions a string; runs of plain text are passed over eight
// bytes at a time. Text with invalid bytes takes nlohmann's own path, which replaces them.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* const p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;   // start of the bytes not yet copied
  bool checked = false;  // the text from the first byte above ASCII on is known valid
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      // Once the text is known valid, bytes above ASCII are copied like any other.
      if (!needs_look(w, checked ? 0 : kHighs)) {
        i += 8;
        continue;
      }
    }
    for (const std::size_t stop = std::min(n, i + 8); i < stop; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c >= 0x80) {
        if (!checked && !utf8::is_valid(s.substr(i))) {
          out.resize(mark);
          out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          return;
        }
        checked = true;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(p + run, i - run);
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
  }
  out.append(p + run, n - run);
  out += '"';
}

namespace {

// nlohmann's serializer decodes every string byte by byte; here text goes through
// append_json_string and integers through to_chars, which give the same bytes. Floats (the
// shortest form that reads back), binary values and anything else are left to nlohmann.
template <class J>
void write_compact(std::string& out, const J& j) {
  using T = typename J::value_t;
  switch (j.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        write_compact(out, it.value());
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        write_compact(out, v);
      }
      out += ']';
      return;
    }
    case T::string:
      append_json_string(out, j.template get_ref<const std::string&>());
      return;
    case T::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case T::null:
      out += "null";
      return;
    case T::number_integer:
    case T::number_unsigned: {
      char digits[24];
      const auto end = j.type() == T::number_integer
                           ? std::to_chars(digits, digits + sizeof digits, j.template get<std::int64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, j.template get<std::uint64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    default:
      out += j.dump(-1, ' ', false, J::error_handler_t::replace);
  }
}

}  // namespace

std::string compact_json(const nlohmann::json& j) {
  std::string out;
  write_compact(out, j);
  return out;
}

std::string compact_json(const nlohmann::ordered_json& j) {
  std::string out;
  write_compact(out, j);
  return out;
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
