#pragma once
// Feishu/Lark events as the open platform delivers them (callback bodies or long-connection
// payloads): the version 2.0 message envelope, rich-text posts, the group-chat filter, the
// duplicate-id record that drops repeated deliveries, and the encrypted callback form.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/webhook_frame/dedup.hpp"
#include "kestovan/channels/types/message.hpp"

namespace kestovan::channels::feishu {

using hooks::DedupCache;

std::optional<ChannelMessage> parse_event(const nlohmann::json& event, const std::vector<std::string>& bot_names,
                                          const std::string& channel_name);
std::optional<std::string> extract_text_from_post(const nlohmann::json& content);
std::string strip_mention_placeholders(std::string_view text);
bool should_respond_in_group(std::string_view text, const nlohmann::json& mentions,
                             const std::vector<std::string>& bot_names);

// Content built by the command rule: "/name a b" is a command (every leading slash dropped,
// cut at the first space only), anything else text.
ChannelContent feishu_content(const std::string& text);

// The `encrypt` member of a callback opened with the app's encrypt key: Base64 of a 16-byte
// IV and the AES-256-CBC cipher text under SHA-256(key), PKCS#7 padded, holding JSON.
std::expected<nlohmann::json, std::string> decrypt_event(std::string_view encrypt, std::string_view key);
// The inverse, for tests and fakes.
std::string encrypt_event(std::string_view plain, std::string_view key, std::string_view iv16);

}  // namespace kestovan::channels::feishu
