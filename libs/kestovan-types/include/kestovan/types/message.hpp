#pragma once
// The chat message model every layer speaks: a role plus content that is either plain
// text or a list of typed blocks (text, image, tool use, tool result, thinking), and the
// small records that travel with a turn. Session stores keep message lists as
// MessagePack arrays of named-form maps.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/tagged.hpp"
#include "kestovan/types/orchestration.hpp"

namespace kestovan::types {

enum class Role : std::uint8_t { System, User, Assistant };

// Who sees a message: the model and the user, the model only, or the user only.
enum class Visibility : std::uint8_t { Both, LlmOnly, UserOnly };

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::Role> {
  using E = kestovan::types::Role;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::System, "system"},
      {E::User, "user"},
      {E::Assistant, "assistant"},
  }};
};

template <>
struct kestovan::base::EnumNames<kestovan::types::Visibility> {
  using E = kestovan::types::Visibility;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Both, "both"},
      {E::LlmOnly, "llm_only"},
      {E::UserOnly, "user_only"},
  }};
};

namespace kestovan::types {

// The alternatives of ContentBlock.
struct ContentBlockAlternatives {
  struct Text {
    std::string text;
    std::optional<nlohmann::json> provider_metadata;
    static constexpr std::string_view record_name = "Text";
    static constexpr auto fields =
        base::record_fields(base::field("text", &Text::text).required(),
                            base::field("provider_metadata", &Text::provider_metadata).omit_if_absent());
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    std::string media_type;
    std::string data;  // base64 text
    static constexpr std::string_view record_name = "Image";
    static constexpr auto fields = base::record_fields(base::field("media_type", &Image::media_type).required(),
                                                       base::field("data", &Image::data).required());
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    nlohmann::json input;
    std::optional<nlohmann::json> provider_metadata;
    static constexpr std::string_view record_name = "ToolUse";
    static constexpr auto fields =
        base::record_fields(base::field("id", &ToolUse::id).required(), base::field("name", &ToolUse::name).required(),
                            base::field("input", &ToolUse::input).required(),
                            base::field("provider_metadata", &ToolUse::provider_metadata).omit_if_absent());
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string tool_name;
    std::string content;
    bool is_error = false;
    static constexpr std::string_view record_name = "ToolResult";
    static constexpr auto fields = base::record_fields(base::field("tool_use_id", &ToolResult::tool_use_id).required(),
                                                       base::field("tool_name", &ToolResult::tool_name),
                                                       base::field("content", &ToolResult::content).required(),
                                                       base::field("is_error", &ToolResult::is_error).required());
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct Thinking {
    std::string thinking;
    static constexpr std::string_view record_name = "Thinking";
    static constexpr auto fields = base::record_fields(base::field("thinking", &Thinking::thinking).required());
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  // Any block this system does not model.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Variant = std::variant<Text, Image, ToolUse, ToolResult, Thinking, Unknown>;
};

// One typed piece of message content. Serialised as a map whose first key "type" holds
// the tag, followed by the variant's fields; an unrecognised tag reads as Unknown. tag() is
// "text", "image", "tool_use", "tool_result", "thinking" or "Unknown".
struct ContentBlock : base::TaggedVariant<ContentBlock, ContentBlockAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged =
      base::internally_tagged<Variant>("type", "text", "image", "tool_use", "tool_result", "thinking", "Unknown")
          .named("ContentBlock")
          .unknown_as<Unknown>()
          .positional("struct variant ContentBlock");
};

// Plain text or a list of blocks; serialised untagged (a string or an array).
struct MessageContent {
  using Blocks = std::vector<ContentBlock>;
  std::variant<std::string, Blocks> value;

  MessageContent() = default;
  MessageContent(std::string text) : value(std::move(text)) {}    // NOLINT: implicit by design
  MessageContent(const char* text) : value(std::string(text)) {}  // NOLINT
  MessageContent(Blocks blocks) : value(std::move(blocks)) {}     // NOLINT
  // Declared here and defaulted in the .cpp: copying and destroying a list of blocks is
  // compiled once instead of in every file that holds a message (Message stays an aggregate).
  MessageContent(const MessageContent&);
  MessageContent(MessageContent&&) noexcept;
  MessageContent& operator=(const MessageContent&);
  MessageContent& operator=(MessageContent&&) noexcept;
  ~MessageContent();

  bool is_text() const { return value.index() == 0; }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const Blocks* blocks() const { return std::get_if<Blocks>(&value); }

  // Size in UTF-8 bytes of what the content says: text, tool names with their compact
  // JSON input, tool output and thinking. Ids, media and metadata never count.
  std::uint64_t text_length() const;
  // The readable text: the string itself, or the Text blocks joined with nothing between.
  std::string text_content() const;

  friend bool operator==(const MessageContent&, const MessageContent&);
};

inline constexpr std::string_view kMessageContentMismatch =
    "data did not match any variant of untagged enum MessageContent";

struct Message {
  Role role = Role::User;
  MessageContent content;
  std::optional<OrchestrationContext> orchestration_ctx;
  std::optional<nlohmann::json> host_meta;
  Visibility visibility = Visibility::Both;

  static bool visibility_is_both(const Visibility& v) { return v == Visibility::Both; }

  static constexpr std::string_view record_name = "Message";
  static constexpr auto fields = base::record_fields(
      base::field("role", &Message::role).required(), base::field("content", &Message::content).required(),
      base::field("orchestration_ctx", &Message::orchestration_ctx).omit_if_absent(),
      base::field("host_meta", &Message::host_meta).omit_if_absent(),
      base::field("visibility", &Message::visibility).skip_if(&Message::visibility_is_both));

  static Message user(std::string_view text);
  static Message assistant(std::string_view text);

  friend bool operator==(const Message&, const Message&) = default;
};

// Token counts of one model call or a sum of calls; all four always written.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;

  static constexpr std::string_view record_name = "TokenUsage";
  static constexpr auto fields = base::record_fields(
      base::field("input_tokens", &TokenUsage::input_tokens), base::field("output_tokens", &TokenUsage::output_tokens),
      base::field("cache_creation_input_tokens", &TokenUsage::cache_creation_input_tokens),
      base::field("cache_read_input_tokens", &TokenUsage::cache_read_input_tokens));

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

enum class StopReason : std::uint8_t { EndTurn, ToolUse, MaxTokens, StopSequence };

// One tool call of a turn, as the reply to a sent message lists it.
struct ToolTurnRecord {
  std::string name;
  std::string input;
  std::string result;
  bool is_error = false;

  static constexpr std::string_view record_name = "ToolTurnRecord";
  static constexpr auto fields = base::record_fields(
      base::field("name", &ToolTurnRecord::name), base::field("input", &ToolTurnRecord::input),
      base::field("result", &ToolTurnRecord::result), base::field("is_error", &ToolTurnRecord::is_error));

  friend bool operator==(const ToolTurnRecord&, const ToolTurnRecord&) = default;
};

// What the reply-directive parser found in an assistant's reply.
struct ReplyDirectives {
  std::optional<std::string> reply_to;
  bool current_thread = false;
  bool silent = false;

  friend bool operator==(const ReplyDirectives&, const ReplyDirectives&) = default;
};

}  // namespace kestovan::types

template <>
struct kestovan::base::Codec<kestovan::types::ContentBlock> {
  static DecodeStatus read(const Value& v, kestovan::types::ContentBlock& out);
  static Value write(const kestovan::types::ContentBlock& b, const WriteCtx& ctx);
  static void emit(ValueWriter& w, const kestovan::types::ContentBlock& b, const WriteCtx& ctx);
};

template <>
struct kestovan::base::Codec<kestovan::types::MessageContent> {
  static DecodeStatus read(const Value& v, kestovan::types::MessageContent& out);
  static Value write(const kestovan::types::MessageContent& c, const WriteCtx& ctx);
  static void emit(ValueWriter& w, const kestovan::types::MessageContent& c, const WriteCtx& ctx);
};

// Readers and writers compiled once, in message.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::Message);
KESTOVAN_EXTERN_RECORD(kestovan::types::TokenUsage);
KESTOVAN_EXTERN_RECORD(kestovan::types::ToolTurnRecord);
