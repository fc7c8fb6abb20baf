#include "adapters/feishu/feishu_events.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::channels::feishu {

using nlohmann::json;

namespace {

const json* feishu_member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> feishu_str(const json& j, const char* key) {
  const json* m = feishu_member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string feishu_key(std::string_view key) {
  const auto digest = base::sha256(key);
  return std::string(digest.begin(), digest.end());
}

}  // namespace

std::optional<std::string> extract_text_from_post(const json& content) {
  if (!content.is_object()) return std::nullopt;
  const json* body = nullptr;
  for (const char* locale : {"en_us", "zh_cn", "ja_jp", "zh_hk", "zh_tw"}) {
    const json* l = feishu_member(content, locale);
    if (l && l->is_object() && l->contains("content")) {
      body = l;
      break;
    }
  }
  if (!body) {
    if (!content.contains("content")) return std::nullopt;
    body = &content;
  }
  const json& paragraphs = body->at("content");
  if (!paragraphs.is_array()) return std::nullopt;
  std::string out;
  for (const auto& paragraph : paragraphs) {
    if (!paragraph.is_array()) return std::nullopt;
    for (const auto& el : paragraph) {
      auto tag = feishu_str(el, "tag");
      if (!tag) continue;
      if (*tag == "text") {
        if (auto t = feishu_str(el, "text")) out += *t;
      } else if (*tag == "a") {
        if (auto t = feishu_str(el, "text")) out += *t;
        if (auto h = feishu_str(el, "href")) out += "(" + *h + ")";
      } else if (*tag == "at") {
        if (auto u = feishu_str(el, "user_name")) out += "@" + *u;
      }
    }
    out += '\n';
  }
  std::string trimmed(base::utf8::trim(out));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string strip_mention_placeholders(std::string_view text) {
  constexpr std::string_view kMark = "@_user_";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kMark.size()) == kMark && i + kMark.size() < text.size() &&
        ascii_digit(text[i + kMark.size()])) {
      std::size_t j = i + kMark.size();
      while (j < text.size() && ascii_digit(text[j])) ++j;
      while (j < text.size()) {
        std::size_t next = j;
        const char32_t cp = base::utf8::decode(text, next);
        if (!base::utf8::is_whitespace(cp)) break;
        j = next;
      }
      i = j;
      continue;
    }
    out += text[i++];
  }
  return std::string(base::utf8::trim(out));
}

bool should_respond_in_group(std::string_view text, const json& mentions, const std::vector<std::string>& bot_names) {
  if (mentions.is_array() && !mentions.empty()) return true;
  if (text.find('?') != std::string_view::npos) return true;
  if (text.find("\xEF\xBC\x9F") != std::string_view::npos) return true;
  const std::string lower = base::utf8::to_lower(text);
  return std::any_of(bot_names.begin(), bot_names.end(), [&](const std::string& name) {
    return lower.find(base::utf8::to_lower(name)) != std::string::npos;
  });
}

ChannelContent feishu_content(const std::string& text) {
  if (!text.starts_with('/')) return content::Text{text};
  const auto space = text.find(' ');
  std::string_view name = std::string_view(text).substr(0, space);
  while (name.starts_with('/')) name.remove_prefix(1);
  std::vector<std::string> args;
  if (space != std::string::npos) {
    for (auto piece : base::utf8::split_whitespace(std::string_view(text).substr(space + 1)))
      args.emplace_back(piece);
  }
  return content::Command{std::string(name), std::move(args)};
}

std::optional<ChannelMessage> parse_event(const json& event, const std::vector<std::string>& bot_names,
                                          const std::string& channel_name) {
  const json* header = feishu_member(event, "header");
  if (!header || feishu_str(*header, "event_type") != "im.message.receive_v1") return std::nullopt;
  const json* body = feishu_member(event, "event");
  if (!body || !body->is_object() || body->empty() || !body->contains("message") || !body->contains("sender"))
    return std::nullopt;
  const json& sender = body->at("sender");
  const json& message = body->at("message");
  if (feishu_str(sender, "sender_type") == "bot") return std::nullopt;

  const json decoded = json::parse(feishu_str(message, "content").value_or("{}"), nullptr, false);
  const json content = decoded.is_discarded() || base::json_too_deep(decoded) ? json() : decoded;
  std::string text;
  const auto type = feishu_str(message, "message_type");
  if (type == "text") {
    text = std::string(base::utf8::trim(feishu_str(content, "text").value_or("")));
    if (text.empty()) return std::nullopt;
  } else if (type == "post") {
    auto flat = extract_text_from_post(content);
    if (!flat) return std::nullopt;
    text = std::move(*flat);
  } else {
    return std::nullopt;
  }

  const std::string message_id = feishu_str(message, "message_id").value_or("");
  const std::string chat_id = feishu_str(message, "chat_id").value_or("");
  const std::string chat_type = feishu_str(message, "chat_type").value_or("p2p");
  const json* sender_id = feishu_member(sender, "sender_id");
  const std::string open_id = sender_id ? feishu_str(*sender_id, "open_id").value_or("") : std::string();
  const json* mentions_member = feishu_member(message, "mentions");
  const json mentions = mentions_member ? *mentions_member : json();
  const bool group = chat_type == "group";
  if (group) {
    text = strip_mention_placeholders(text);
    if (text.empty() || !should_respond_in_group(text, mentions, bot_names)) return std::nullopt;
  }

  ChannelMessage msg;
  msg.channel = ChannelType::custom(channel_name);
  msg.platform_message_id = message_id;
  msg.sender = ChannelUser{.platform_id = chat_id, .display_name = open_id, .internal_user_id = std::nullopt};
  msg.content = feishu_content(text);
  msg.timestamp = base::Timestamp::now();
  msg.is_group = group;
  msg.thread_id = feishu_str(message, "root_id");
  msg.metadata["chat_id"] = chat_id;
  msg.metadata["message_id"] = message_id;
  msg.metadata["chat_type"] = chat_type;
  msg.metadata["sender_id"] = open_id;
  if (!mentions.is_null()) msg.metadata["mentions"] = mentions;
  // Replies go to the chat; in a group the author is named apart.
  if (group) msg.metadata[std::string(kMetaSenderUserId)] = open_id;
  return msg;
}

std::expected<json, std::string> decrypt_event(std::string_view encrypt, std::string_view key) {
  auto raw = base::base64_decode(encrypt);
  if (!raw) return std::unexpected(std::string("Invalid base64 in encrypt"));
  if (raw->size() < 16) return std::unexpected(std::string("Encrypted data too short"));
  const std::string_view all(*raw);
  const std::string_view cipher = all.substr(16);
  auto plain = cipher.empty() || cipher.size() % 16 != 0 ? std::nullopt
                                                         : hooks::aes256_cbc(feishu_key(key), all.substr(0, 16), cipher, false);
  const auto pad = plain && !plain->empty() ? static_cast<unsigned char>(plain->back()) : 0u;
  if (!plain || pad < 1 || pad > 16 || pad > plain->size() ||
      !std::all_of(plain->end() - pad, plain->end(), [pad](char c) { return static_cast<unsigned char>(c) == pad; }))
    return std::unexpected(std::string("Decryption failed: Unpad Error"));
  plain->resize(plain->size() - pad);
  if (!base::utf8::is_valid(*plain)) return std::unexpected(std::string("invalid utf-8 sequence in decrypted text"));
  json out = json::parse(*plain, nullptr, false);
  if (out.is_discarded() || base::json_too_deep(out))
    return std::unexpected(std::string("the decrypted text is not JSON"));
  return out;
}

std::string encrypt_event(std::string_view plain, std::string_view key, std::string_view iv16) {
  std::string padded(plain);
  const auto pad = static_cast<char>(16 - padded.size() % 16);
  padded.append(static_cast<std::size_t>(pad), pad);
  auto cipher = hooks::aes256_cbc(feishu_key(key), iv16, padded, true);
  return base::base64_encode(std::string(iv16) + cipher.value_or(""));
}

}  // namespace kestovan::channels::feishu
