#include "adapters/feishu/feishu_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::channels::feishu {

using nlohmann::json;

namespace {

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_bytes(std::string& out, std::uint8_t tag, std::string_view bytes) {
  out.push_back(static_cast<char>(tag));
  put_varint(out, bytes.size());
  out.append(bytes);
}

class PbReader {
 public:
  explicit PbReader(std::string_view in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }

  std::expected<std::uint64_t, std::string> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= in_.size()) return std::unexpected(std::string("truncated varint"));
      const auto b = static_cast<std::uint8_t>(in_[pos_++]);
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::unexpected(std::string("varint longer than ten bytes"));
  }

  std::expected<std::string_view, std::string> bytes() {
    auto len = varint();
    if (!len) return std::unexpected(len.error());
    if (*len > in_.size() - pos_) return std::unexpected(std::string("length runs past the end of the input"));
    auto out = in_.substr(pos_, static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return out;
  }

  std::expected<void, std::string> fixed(std::size_t n) {
    if (n > in_.size() - pos_) return std::unexpected(std::string("fixed field runs past the end of the input"));
    pos_ += n;
    return {};
  }

  // A field's tag: number and wire type.
  std::expected<std::pair<std::uint32_t, unsigned>, std::string> tag() {
    auto t = varint();
    if (!t) return std::unexpected(t.error());
    if (*t > 0xFFFFFFFFu) return std::unexpected(std::string("tag wider than 32 bits"));
    const auto number = static_cast<std::uint32_t>(*t >> 3);
    const auto wire = static_cast<unsigned>(*t & 7);
    if (number == 0) return std::unexpected(std::string("field number 0"));
    if (wire == 6 || wire == 7) return std::unexpected(fmt::format("invalid wire type {}", wire));
    return std::pair{number, wire};
  }

  std::expected<void, std::string> skip(std::uint32_t number, unsigned wire, int depth = 0) {
    switch (wire) {
      case 0: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case 1:
        return fixed(8);
      case 2: {
        auto b = bytes();
        if (!b) return std::unexpected(b.error());
        return {};
      }
      case 5:
        return fixed(4);
      case 3: {
        if (depth >= 100) return std::unexpected(std::string("groups nested too deeply"));
        while (true) {
          if (done()) return std::unexpected(std::string("unterminated group"));
          auto t = tag();
          if (!t) return std::unexpected(t.error());
          if (t->second == 4) {
            if (t->first != number) return std::unexpected(std::string("mismatched end of group"));
            return {};
          }
          if (auto s = skip(t->first, t->second, depth + 1); !s) return s;
        }
      }
      default:
        return std::unexpected(std::string("unexpected end of group"));
    }
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

std::expected<WsHeader, std::string> decode_header(std::string_view body) {
  WsHeader h;
  PbReader r(body);
  while (!r.done()) {
    auto t = r.tag();
    if (!t) return std::unexpected(t.error());
    const auto [number, wire] = *t;
    if (number == 1 || number == 2) {
      if (wire != 2) return std::unexpected(fmt::format("header field {} has wire type {}", number, wire));
      auto b = r.bytes();
      if (!b) return std::unexpected(b.error());
      if (!base::utf8::is_valid(*b)) return std::unexpected(fmt::format("header field {} is not UTF-8", number));
      (number == 1 ? h.key : h.value) = std::string(*b);
    } else if (auto s = r.skip(number, wire); !s) {
      return std::unexpected(s.error());
    }
  }
  return h;
}

// An unsigned decimal: optional "+", digits only, no overflow.
std::optional<std::uint64_t> feishu_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> non_negative_int(const json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return std::nullopt;
}

const json* first_member(const json& j, const char* a, const char* b) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(a); it != j.end()) return &*it;
  if (auto it = j.find(b); it != j.end()) return &*it;
  return nullptr;
}

void forget_payload(PartBuffer& buffer, const std::string& id) {
  if (auto it = buffer.entries.find(id); it != buffer.entries.end()) {
    for (const auto& part : it->second) buffer.bytes -= part.size();
    buffer.entries.erase(it);
  }
  std::erase(buffer.order, id);
}

}  // namespace

std::string encode_frame(const WsFrame& f) {
  std::string out;
  auto number = [&out](std::uint8_t tag, std::uint64_t v) {
    if (v == 0) return;
    out.push_back(static_cast<char>(tag));
    put_varint(out, v);
  };
  number(0x08, f.seq_id);
  number(0x10, f.log_id);
  // Negative 32-bit values go out sign-extended to 64 bits, as protobuf writes an int32.
  number(0x18, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.service)));
  number(0x20, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.method)));
  for (const auto& h : f.headers) {
    std::string body;
    if (!h.key.empty()) put_bytes(body, 0x0A, h.key);
    if (!h.value.empty()) put_bytes(body, 0x12, h.value);
    put_bytes(out, 0x2A, body);
  }
  if (f.payload_encoding) put_bytes(out, 0x32, *f.payload_encoding);
  if (f.payload_type) put_bytes(out, 0x3A, *f.payload_type);
  if (f.payload) put_bytes(out, 0x42, *f.payload);
  if (f.log_id_new) put_bytes(out, 0x4A, *f.log_id_new);
  return out;
}

std::expected<WsFrame, std::string> decode_frame(std::string_view bytes) {
  WsFrame f;
  PbReader r(bytes);
  while (!r.done()) {
    auto t = r.tag();
    if (!t) return std::unexpected(t.error());
    const auto [number, wire] = *t;
    if (number >= 1 && number <= 4) {
      if (wire != 0) return std::unexpected(fmt::format("field {} has wire type {}, not varint", number, wire));
      auto v = r.varint();
      if (!v) return std::unexpected(v.error());
      if (number == 1) f.seq_id = *v;
      if (number == 2) f.log_id = *v;
      if (number == 3) f.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
      if (number == 4) f.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    } else if (number >= 5 && number <= 9) {
      if (wire != 2)
        return std::unexpected(fmt::format("field {} has wire type {}, not length-delimited", number, wire));
      auto b = r.bytes();
      if (!b) return std::unexpected(b.error());
      if (number == 5) {
        auto h = decode_header(*b);
        if (!h) return std::unexpected("header: " + h.error());
        f.headers.push_back(std::move(*h));
        continue;
      }
      if (number != 8 && !base::utf8::is_valid(*b)) return std::unexpected(fmt::format("field {} is not UTF-8", number));
      std::string value(*b);
      if (number == 6) f.payload_encoding = std::move(value);
      if (number == 7) f.payload_type = std::move(value);
      if (number == 8) f.payload = std::move(value);
      if (number == 9) f.log_id_new = std::move(value);
    } else if (auto s = r.skip(number, wire); !s) {
      return std::unexpected(s.error());
    }
  }
  return f;
}

std::optional<std::string> ws_header(const std::vector<WsHeader>& headers, std::string_view key) {
  for (const auto& h : headers) {
    if (h.key == key) return h.value;
  }
  return std::nullopt;
}

WsFrame build_ping_frame(std::int32_t service) {
  WsFrame f;
  f.service = service;
  f.method = kMethodControl;
  f.headers.push_back({"type", "ping"});
  return f;
}

WsFrame build_ack_frame(const WsFrame& received, std::uint16_t code) {
  WsFrame f;
  f.seq_id = received.seq_id;
  f.log_id = received.log_id;
  f.service = received.service;
  f.method = received.method;
  f.headers = received.headers;
  f.payload = json{{"code", code}, {"data", json::array()}, {"headers", json::object()}}.dump();
  f.log_id_new = received.log_id_new;
  return f;
}

std::optional<std::uint64_t> parse_pong_interval(const WsFrame& frame) {
  if (ws_header(frame.headers, "type") != "pong" || !frame.payload) return std::nullopt;
  const json body = json::parse(*frame.payload, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  const json* v = first_member(body, "ping_interval", "PingInterval");
  if (!v) return std::nullopt;
  return non_negative_int(*v);
}

std::optional<std::string> combine_payload(const std::vector<WsHeader>& headers, std::string payload,
                                           PartBuffer& buffer) {
  const auto sum_text = ws_header(headers, "sum");
  if (!sum_text) return payload;
  const auto sum = feishu_unsigned(*sum_text);
  if (!sum || *sum < 2) return payload;
  const auto seq = feishu_unsigned(ws_header(headers, "seq").value_or("")).value_or(0);
  const auto id = ws_header(headers, "message_id");
  if (!id || seq >= *sum || *sum > PartBuffer::kMaxParts || payload.size() > PartBuffer::kMaxBytes) return std::nullopt;

  auto it = buffer.entries.find(*id);
  if (it != buffer.entries.end() && it->second.size() != *sum) {
    forget_payload(buffer, *id);
    it = buffer.entries.end();
  }
  if (it == buffer.entries.end()) {
    while (buffer.order.size() >= PartBuffer::kMaxPayloads) forget_payload(buffer, buffer.order.front());
    it = buffer.entries.emplace(*id, std::vector<std::string>(static_cast<std::size_t>(*sum))).first;
    buffer.order.push_back(*id);
  }
  auto& slot = it->second[static_cast<std::size_t>(seq)];
  buffer.bytes -= slot.size();
  slot = std::move(payload);
  buffer.bytes += slot.size();
  // Held parts beyond the byte budget: the oldest other payloads go first.
  while (buffer.bytes > PartBuffer::kMaxBytes && buffer.order.front() != *id) forget_payload(buffer, buffer.order.front());
  if (std::any_of(it->second.begin(), it->second.end(), [](const std::string& s) { return s.empty(); }))
    return std::nullopt;
  std::string whole;
  for (const auto& part : it->second) whole += part;
  forget_payload(buffer, *id);
  return whole;
}

std::expected<WsEndpoint, std::string> parse_ws_endpoint_response(const json& answer) {
  const json* code = answer.is_object() && answer.contains("code") ? &answer.at("code") : nullptr;
  const bool ok = code && code->is_number_integer() && code->get<std::int64_t>() == 0 &&
                  !(code->is_number_unsigned() && code->get<std::uint64_t>() != 0);
  if (!ok) {
    const json* msg = answer.is_object() && answer.contains("msg") ? &answer.at("msg") : nullptr;
    return std::unexpected(fmt::format("Feishu WebSocket endpoint error: {}",
                                       msg && msg->is_string() ? msg->get<std::string>() : "unknown error"));
  }
  const json* data = answer.contains("data") ? &answer.at("data") : nullptr;
  const json* url = data ? first_member(*data, "url", "URL") : nullptr;
  if (!url || !url->is_string()) return std::unexpected(std::string("Missing WebSocket URL in response"));
  WsEndpoint out{url->get<std::string>(), 30};
  if (const json* config = first_member(*data, "client_config", "ClientConfig")) {
    if (const json* ping = first_member(*config, "ping_interval", "PingInterval")) {
      if (auto v = non_negative_int(*ping); v && *v > 0) out.ping_interval = *v;
    }
  }
  return out;
}

std::int32_t parse_service_id(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return 0;
  const auto q = url.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view target = url.substr(q);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  auto pairs = hooks::query_pairs("/" + std::string(target));
  if (!pairs) return 0;
  auto value = hooks::query_value(*pairs, "service_id");
  if (!value) return 0;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  std::int32_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty() || v.starts_with("+") || v.starts_with("-+"))
    return 0;
  return id;
}

}  // namespace kestovan::channels::feishu
