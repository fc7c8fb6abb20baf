#pragma once
// WeCom's callback security: the SHA-1 signature over the sorted token, timestamp, nonce
// and encrypted text; AES-256-CBC payloads under the encoding AES key (the key's first 16
// bytes are the IV, padding counted on 32-byte blocks); and the small XML documents
// ("<xml><Field>value</Field>...</xml>") the platform posts.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestovan::channels {

using WeComFields = std::unordered_map<std::string, std::string>;
using WeComQuery = std::vector<std::pair<std::string, std::string>>;

bool is_valid_wecom_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                              std::string_view encrypted, std::string_view signature);
// The 40 lower-case hex digits of the signature the four values give.
std::string wecom_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                            std::string_view encrypted);

std::expected<std::string, std::string> decode_wecom_payload(std::string_view encoding_aes_key,
                                                             std::string_view encrypted);
// The inverse, for tests and fakes: `message` with a receiver id, encrypted and Base64-encoded.
std::string encode_wecom_payload(std::string_view encoding_aes_key, std::string_view message,
                                 std::string_view receiver_id, std::string_view random16 = "0123456789abcdef");

std::expected<WeComFields, std::string> parse_wecom_xml_fields(std::string_view xml);

// The message fields of a POST body. A body without `Encrypt` is refused: the adapter
// always holds a callback token.
std::expected<WeComFields, std::string> decode_wecom_post_body(const std::optional<std::string>& token,
                                                               const std::optional<std::string>& encoding_aes_key,
                                                               const WeComQuery& query, std::string_view body);

}  // namespace kestovan::channels
