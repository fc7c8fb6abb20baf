#pragma once
// What chat adapters and the channel bridge pass between them: the platform of a message,
// its sender, what it carries, the phases shown as reactions, an adapter's status, and the
// splitter that keeps replies within a platform's length limit. Plain values, never
// serialised: a message does not leave the process.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/base/time.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/delivery.hpp"

namespace kestovan::channels {

// The platform of a message or adapter. Platforms without a variant of their own are
// `Custom` with their lower-case word ("irc", "webhook").
class ChannelType {
 public:
  enum class Kind : std::uint8_t {
    Telegram,
    WhatsApp,
    Slack,
    Discord,
    Signal,
    Matrix,
    Email,
    Teams,
    Mattermost,
    WebChat,
    CLI,
    Mqtt,
    Custom,
  };

  constexpr ChannelType(Kind kind = Kind::CLI) : kind_(kind) {}  // NOLINT: a variant converts freely
  static ChannelType custom(std::string name) {
    ChannelType t(Kind::Custom);
    t.name_ = std::move(name);
    return t;
  }

  Kind kind() const { return kind_; }
  // The carried name of a `Custom` type; empty for the others.
  const std::string& custom_name() const { return name_; }

  friend bool operator==(const ChannelType&, const ChannelType&) = default;

 private:
  Kind kind_;
  std::string name_;
};

// The key of the router's channel defaults: the variant's name, and for `Custom` the word
// Custom with the name as a quoted literal, as in Custom("webhook").
std::string display_name(const ChannelType& t);
// The key of overrides, bindings, rate limits, authorisation and delivery records: the
// platform's lower-case word, or a custom channel's name unchanged.
std::string channel_key(const ChannelType& t);

struct ChannelUser {
  std::string platform_id;  // where replies go: a chat, room, phone number or topic
  std::string display_name;
  std::optional<std::string> internal_user_id;

  friend bool operator==(const ChannelUser&, const ChannelUser&) = default;
};

namespace content {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Image {
  std::string url;
  std::optional<std::string> caption;
  friend bool operator==(const Image&, const Image&) = default;
};
struct File {
  std::string url;
  std::string filename;
  friend bool operator==(const File&, const File&) = default;
};
struct FileData {
  std::vector<std::uint8_t> data;
  std::string filename;
  std::string mime_type;
  friend bool operator==(const FileData&, const FileData&) = default;
};
struct Voice {
  std::string url;
  std::uint32_t duration_seconds = 0;
  friend bool operator==(const Voice&, const Voice&) = default;
};
struct Location {
  double lat = 0;
  double lon = 0;
  friend bool operator==(const Location&, const Location&) = default;
};
struct Command {
  std::string name;  // without the leading slash
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};
}  // namespace content

using ChannelContent = std::variant<content::Text, content::Image, content::File, content::FileData, content::Voice,
                                    content::Location, content::Command>;

// The debug rendering: Text("hi"), Image { url: "u", caption: None } and so on.
std::string debug_text(const ChannelContent& c);

// Metadata keys the bridge reads; adapters may set any others.
inline constexpr std::string_view kMetaSenderUserId = "sender_user_id";
inline constexpr std::string_view kMetaWasMentioned = "was_mentioned";
inline constexpr std::string_view kMetaSenderEmail = "sender_email";

struct ChannelMessage {
  ChannelType channel;
  std::string platform_message_id;
  ChannelUser sender;
  ChannelContent content;
  std::optional<types::AgentId> target_agent;  // the bridge picks agents by its router instead
  base::Timestamp timestamp;
  bool is_group = false;
  std::optional<std::string> thread_id;
  std::map<std::string, nlohmann::json> metadata;
};

// The stages of handling a message, shown as a reaction on it.
struct AgentPhase {
  enum class Kind : std::uint8_t { Queued, Thinking, ToolUse, Streaming, Done, Error };
  Kind kind = Kind::Queued;
  std::string tool;  // the tool of `ToolUse`

  friend bool operator==(const AgentPhase&, const AgentPhase&) = default;
};

struct LifecycleReaction {
  std::string emoji;
  AgentPhase phase;
  bool replace_previous = true;

  friend bool operator==(const LifecycleReaction&, const LifecycleReaction&) = default;
};

struct ChannelStatus {
  bool connected = false;
  std::optional<base::Timestamp> started_at;
  std::optional<base::Timestamp> last_message_at;
  std::uint64_t messages_received = 0;
  std::uint64_t messages_sent = 0;
  std::optional<std::string> last_error;

  friend bool operator==(const ChannelStatus&, const ChannelStatus&) = default;
};

// Cuts `text` into pieces of at most `max_len` bytes (at least 4), preferring the last line
// break within the limit and never splitting a UTF-8 character. One line break is dropped
// at each cut (a carriage return before it stays). The pieces view `text`.
std::vector<std::string_view> split_message(std::string_view text, std::size_t max_len);

}  // namespace kestovan::channels
