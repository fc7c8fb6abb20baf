#include "adapters/wecom/wecom_crypto.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <pugixml.hpp>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::channels {

namespace {

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The key's form: standard alphabet, no padding, stray bits in the last character allowed.
std::expected<std::string, std::string> decode_key(std::string_view key) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int v = b64_value(key[i]);
    if (v < 0) return std::unexpected(fmt::format("invalid character at offset {}", i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (key.size() % 4 == 1) return std::unexpected(std::string("invalid length"));
  if (out.size() != 32) return std::unexpected(fmt::format("the key decodes to {} bytes, not 32", out.size()));
  return out;
}

// The key's first 16 bytes are the IV.
std::optional<std::string> aes_cbc(const std::string& key, std::string_view in, bool encrypt) {
  return hooks::aes256_cbc(key, std::string_view(key).substr(0, 16), in, encrypt);
}

}  // namespace

std::string wecom_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                            std::string_view encrypted) {
  std::array<std::string_view, 4> parts{token, timestamp, nonce, encrypted};
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (auto p : parts) joined += p;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return hooks::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool is_valid_wecom_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                              std::string_view encrypted, std::string_view signature) {
  return hooks::same_bytes(wecom_signature(token, timestamp, nonce, encrypted), signature);
}

std::expected<std::string, std::string> decode_wecom_payload(std::string_view encoding_aes_key,
                                                             std::string_view encrypted) {
  auto key = decode_key(encoding_aes_key);
  if (!key) return std::unexpected("aes key decode error: " + key.error());
  auto cipher = base::base64_decode(encrypted);
  if (!cipher) return std::unexpected(std::string("base64 decode error: not canonical padded Base64"));
  if (cipher->size() % 16 != 0) return std::unexpected(std::string("decrypt error: Unpad Error"));
  auto plain = aes_cbc(*key, *cipher, false);
  if (!plain) return std::unexpected(std::string("decrypt error: the cipher failed"));
  if (plain->empty()) return std::unexpected(std::string("decrypted payload is empty"));
  const auto pad = static_cast<unsigned char>(plain->back());
  if (pad == 0 || pad > 32 || pad > plain->size())
    return std::unexpected(fmt::format("invalid WeCom PKCS7 padding length: {}", pad));
  for (std::size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != pad)
      return std::unexpected(std::string("invalid WeCom PKCS7 padding bytes"));
  }
  plain->resize(plain->size() - pad);
  if (plain->size() < 20) return std::unexpected(std::string("decrypted payload too short"));
  std::uint32_t n = 0;
  for (int i = 16; i < 20; ++i) n = (n << 8) | static_cast<unsigned char>((*plain)[static_cast<std::size_t>(i)]);
  if (plain->size() - 20 < n) return std::unexpected(std::string("decrypted payload shorter than declared echostr"));
  std::string message = plain->substr(20, n);
  if (!base::utf8::is_valid(message))
    return std::unexpected(std::string("echostr is not valid utf-8: invalid byte sequence"));
  return message;
}

std::string encode_wecom_payload(std::string_view encoding_aes_key, std::string_view message,
                                 std::string_view receiver_id, std::string_view random16) {
  auto key = decode_key(encoding_aes_key);
  if (!key) return {};
  std::string plain(random16.substr(0, 16));
  plain.resize(16, '0');
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) plain.push_back(static_cast<char>((n >> shift) & 0xFF));
  plain += message;
  plain += receiver_id;
  const std::size_t pad = 32 - plain.size() % 32;
  plain.append(pad, static_cast<char>(pad));
  auto cipher = aes_cbc(*key, plain, true);
  return cipher ? base::base64_encode(*cipher) : std::string();
}

std::expected<WeComFields, std::string> parse_wecom_xml_fields(std::string_view xml) {
  pugi::xml_document doc;
  // Only the predefined entities and character references; a document type declaration is
  // refused outright, so no entity can be declared at all.
  const unsigned options = (pugi::parse_default | pugi::parse_comments | pugi::parse_doctype) & ~pugi::parse_pi;
  auto parsed = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(fmt::format("invalid xml: {} at offset {}", parsed.description(), parsed.offset));
  for (auto node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype)
      return std::unexpected(std::string("invalid xml: document type declarations are not accepted"));
  }
  auto root = doc.document_element();
  std::string_view root_name = root.name();
  if (auto colon = root_name.find(':'); colon != std::string_view::npos) root_name.remove_prefix(colon + 1);
  if (root_name != "xml") return std::unexpected(std::string("root element is not <xml>"));
  WeComFields fields;
  for (auto child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    std::string value;
    for (auto part = child.first_child(); part; part = part.next_sibling()) {
      switch (part.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
        case pugi::node_comment:
          value += part.value();
          break;
        case pugi::node_element:
          if (auto first = part.first_child();
              first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata))
            value += first.value();
          break;
        default:
          break;
      }
    }
    fields[std::string(name)] = std::string(base::utf8::trim(value));
  }
  return fields;
}

std::expected<WeComFields, std::string> decode_wecom_post_body(const std::optional<std::string>& token,
                                                               const std::optional<std::string>& encoding_aes_key,
                                                               const WeComQuery& query, std::string_view body) {
  auto outer = parse_wecom_xml_fields(body);
  if (!outer) return outer;
  auto encrypt = outer->find("Encrypt");
  if (encrypt == outer->end()) {
    if (token) return std::unexpected(std::string("the callback carries no Encrypt field"));
    return outer;
  }
  if (!token) return std::unexpected(std::string("missing WeCom callback token"));
  auto timestamp = hooks::query_value(query, "timestamp");
  if (!timestamp) return std::unexpected(std::string("missing timestamp"));
  auto nonce = hooks::query_value(query, "nonce");
  if (!nonce) return std::unexpected(std::string("missing nonce"));
  auto signature = hooks::query_value(query, "msg_signature");
  if (!signature) return std::unexpected(std::string("missing msg_signature"));
  if (!is_valid_wecom_signature(*token, *timestamp, *nonce, encrypt->second, *signature))
    return std::unexpected(std::string("invalid WeCom callback signature"));
  if (!encoding_aes_key || encoding_aes_key->empty())
    return std::unexpected(std::string("missing WeCom encoding_aes_key"));
  auto message = decode_wecom_payload(*encoding_aes_key, encrypt->second);
  if (!message) return std::unexpected(message.error());
  return parse_wecom_xml_fields(*message);
}

}  // namespace kestovan::channels
