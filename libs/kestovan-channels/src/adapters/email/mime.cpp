#include "adapters/email/mime.hpp"

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::channels::adapters::mail {

namespace {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) base::utf8::append(out, c);
  return out;
}

// Bytes in the named character set as UTF-8. Sets other than UTF-8 and ASCII are read as
// Latin-1, which they extend or equal for the mail seen in practice.
std::string charset_to_utf8(std::string_view bytes, std::string_view charset) {
  const auto cs = base::ascii_lower(charset);
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii") {
    return base::utf8::is_valid(bytes) ? std::string(bytes) : base::utf8::sanitize(bytes);
  }
  return latin1_to_utf8(bytes);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = base::ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string quoted_printable(std::string_view s, bool underscore_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_' && underscore_is_space) {
      out += ' ';
    } else if (c == '=' && i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) {
      // Soft line break.
      ++i;
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '=' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> base64_lenient(std::string_view s) {
  std::string compact;
  for (char c : s) {
    if (!base::is_ascii_space(c)) compact += c;
  }
  return base::base64_decode(compact);
}

// Splits "type/sub; a=b; c="d"" into its lower-cased type and its parameters.
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> split_params(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> params;
  auto semi = v.find(';');
  std::string type = base::ascii_lower(base::ascii_trim(v.substr(0, semi)));
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    auto eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = base::ascii_lower(base::ascii_trim(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    v = base::ascii_trim_start(v);
    std::string value;
    if (v.starts_with('"')) {
      std::size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      v.remove_prefix(std::min(v.size(), i + 1));
      semi = v.find(';');
    } else {
      semi = v.find(';');
      value = std::string(base::ascii_trim(v.substr(0, semi)));
    }
    params.emplace_back(std::move(key), std::move(value));
  }
  return {std::move(type), std::move(params)};
}

const MimeHeader* find_header(const std::vector<MimeHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::ascii_iequals(h.name, name)) return &h;
  }
  return nullptr;
}

MimePart parse_part(std::string_view source) {
  MimePart part;
  // Header block: up to the first empty line.
  std::size_t pos = 0;
  while (pos < source.size()) {
    auto eol = source.find('\n', pos);
    std::string_view line = source.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    const std::size_t next = eol == std::string_view::npos ? source.size() : eol + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      pos = next;
      break;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !part.headers.empty()) {
      part.headers.back().raw += ' ';
      part.headers.back().raw += base::ascii_trim_start(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      part.headers.push_back(MimeHeader{std::string(base::ascii_trim(line.substr(0, colon))),
                                        std::string(base::ascii_trim(line.substr(colon + 1)))});
    }
    pos = next;
  }
  part.body = std::string(source.substr(std::min(pos, source.size())));

  if (!part.content_type().starts_with("multipart/")) return part;
  auto boundary = part.param("boundary");
  if (!boundary || boundary->empty()) return part;
  const std::string delimiter = "--" + *boundary;
  // Parts lie between delimiter lines; the closing one has "--" after the boundary.
  std::string_view body = part.body;
  std::optional<std::size_t> part_start;
  std::size_t line_start = 0;
  while (line_start <= body.size()) {
    auto eol = body.find('\n', line_start);
    const std::size_t line_end = eol == std::string_view::npos ? body.size() : eol;
    std::string_view line = body.substr(line_start, line_end - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(delimiter)) {
      auto rest = line.substr(delimiter.size());
      const bool closing = rest.starts_with("--");
      if (closing || base::ascii_trim(rest).empty()) {
        if (part_start) {
          // The line break before the delimiter belongs to the delimiter.
          std::size_t end = line_start;
          if (end > *part_start && body[end - 1] == '\n') --end;
          if (end > *part_start && body[end - 1] == '\r') --end;
          part.parts.push_back(parse_part(body.substr(*part_start, end - *part_start)));
        }
        if (closing) break;
        part_start = eol == std::string_view::npos ? body.size() : eol + 1;
      }
    }
    if (eol == std::string_view::npos) break;
    line_start = eol + 1;
  }
  return part;
}

}  // namespace

std::string MimePart::content_type() const {
  const auto* h = find_header(headers, "Content-Type");
  if (!h) return "text/plain";
  auto type = split_params(h->raw).first;
  return type.empty() ? "text/plain" : type;
}

std::optional<std::string> MimePart::param(std::string_view name) const {
  const auto* h = find_header(headers, "Content-Type");
  if (!h) return std::nullopt;
  for (auto& [k, v] : split_params(h->raw).second) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string MimePart::decoded_body() const {
  std::string encoding;
  if (const auto* h = find_header(headers, "Content-Transfer-Encoding"))
    encoding = base::ascii_lower(base::ascii_trim(h->raw));
  std::string bytes;
  if (encoding == "base64") {
    auto decoded = base64_lenient(body);
    if (!decoded) return {};
    bytes = std::move(*decoded);
  } else if (encoding == "quoted-printable") {
    bytes = quoted_printable(body, false);
  } else {
    bytes = body;
  }
  return charset_to_utf8(bytes, param("charset").value_or(""));
}

std::optional<MimePart> parse_message(std::string_view source) {
  if (source.empty()) return std::nullopt;
  return parse_part(source);
}

std::string decode_encoded_words(std::string_view text) {
  std::string out;
  std::string pending_space;  // white space after an encoded word, dropped when another follows
  bool after_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 2) == "=?") {
      // =?charset?enc?payload?=
      auto q1 = text.find('?', i + 2);
      auto q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
      auto end = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
      if (end != std::string_view::npos && q2 == q1 + 2) {
        std::string charset(text.substr(i + 2, q1 - i - 2));
        if (auto star = charset.find('*'); star != std::string::npos) charset.resize(star);  // language tag
        const char enc = base::ascii_lower(text[q1 + 1]);
        auto payload = text.substr(q2 + 1, end - q2 - 1);
        std::optional<std::string> bytes;
        if (enc == 'b') bytes = base64_lenient(payload);
        if (enc == 'q') bytes = quoted_printable(payload, true);
        if (bytes) {
          if (!after_word) out += pending_space;
          pending_space.clear();
          out += charset_to_utf8(*bytes, charset);
          after_word = true;
          i = end + 2;
          continue;
        }
      }
    }
    const char c = text[i];
    if (after_word && (c == ' ' || c == '\t')) {
      pending_space += c;
    } else {
      out += pending_space;
      pending_space.clear();
      after_word = false;
      out += c;
    }
    ++i;
  }
  out += pending_space;
  return out;
}

std::optional<std::string> get_header(const std::vector<MimeHeader>& headers, std::string_view name) {
  const auto* h = find_header(headers, name);
  if (!h) return std::nullopt;
  const std::string text = base::utf8::is_valid(h->raw) ? h->raw : latin1_to_utf8(h->raw);
  return decode_encoded_words(text);
}

std::string body_text(const MimePart& message) {
  if (message.parts.empty()) return message.decoded_body();
  for (const auto& p : message.parts) {
    if (p.content_type() == "text/plain") return p.decoded_body();
  }
  const auto& first = message.parts.front();
  if (first.content_type().starts_with("multipart/")) return first.body;
  return first.decoded_body();
}

std::string extract_email_addr(std::string_view from) {
  auto t = base::utf8::trim(from);
  auto lt = t.find('<');
  auto gt = t.find('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
    return std::string(base::utf8::trim(t.substr(lt + 1, gt - lt - 1)));
  }
  return std::string(t);
}

std::string strip_agent_tag(std::string_view subject) {
  auto t = base::utf8::trim(subject);
  if (t.starts_with('[')) {
    if (auto close = t.find(']'); close != std::string_view::npos)
      return std::string(base::utf8::trim(t.substr(close + 1)));
  }
  return std::string(t);
}

std::optional<std::string> mailbox_error(std::string_view address) {
  if (address.empty()) return "empty address";
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return "missing '@'";
  if (at == 0) return "empty local part";
  if (at + 1 == address.size()) return "empty domain";
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == '"' || c == '(' || c == ')') {
      return "invalid character in address";
    }
  }
  if (address.find('@') != at) return "more than one '@'";
  return std::nullopt;
}

std::string encode_header_value(std::string_view value) {
  std::string flat;
  for (char c : value) flat += (c == '\r' || c == '\n') ? ' ' : c;
  bool ascii = true;
  for (unsigned char c : flat) ascii = ascii && c < 0x80;
  if (ascii) return flat;
  // One encoded word per at most 45 bytes of text, cut on character boundaries, so every
  // word stays within the 75 characters mail allows.
  std::string out;
  std::string_view rest = flat;
  while (!rest.empty()) {
    auto piece = base::utf8::truncate(rest, 45);
    if (piece.empty()) piece = rest.substr(0, 1);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base::base64_encode(piece) + "?=";
    rest.remove_prefix(piece.size());
  }
  return out;
}

}  // namespace kestovan::channels::adapters::mail
