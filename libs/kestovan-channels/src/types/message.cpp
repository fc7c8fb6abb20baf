#include "kestovan/channels/types/message.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestovan/base/utf8.hpp"

namespace kestovan::channels {

namespace {

std::string quoted_literal(std::string_view s) { return base::utf8::debug_quoted(s); }

std::string optional_literal(const std::optional<std::string>& s) {
  return s ? "Some(" + quoted_literal(*s) + ")" : std::string("None");
}

struct ChannelNames {
  std::string_view display;
  std::string_view key;
};

constexpr ChannelNames kChannelNames[] = {
    {"Telegram", "telegram"},     {"WhatsApp", "whatsapp"}, {"Slack", "slack"}, {"Discord", "discord"},
    {"Signal", "signal"},         {"Matrix", "matrix"},     {"Email", "email"}, {"Teams", "teams"},
    {"Mattermost", "mattermost"}, {"WebChat", "webchat"},   {"CLI", "cli"},     {"Mqtt", "mqtt"},
};

}  // namespace

std::string display_name(const ChannelType& t) {
  if (t.kind() == ChannelType::Kind::Custom) return "Custom(" + quoted_literal(t.custom_name()) + ")";
  return std::string(kChannelNames[static_cast<std::size_t>(t.kind())].display);
}

std::string channel_key(const ChannelType& t) {
  if (t.kind() == ChannelType::Kind::Custom) return t.custom_name();
  return std::string(kChannelNames[static_cast<std::size_t>(t.kind())].key);
}

std::string debug_text(const ChannelContent& c) {
  struct Render {
    std::string operator()(const content::Text& x) const { return "Text(" + quoted_literal(x.text) + ")"; }
    std::string operator()(const content::Image& x) const {
      return fmt::format("Image {{ url: {}, caption: {} }}", quoted_literal(x.url), optional_literal(x.caption));
    }
    std::string operator()(const content::File& x) const {
      return fmt::format("File {{ url: {}, filename: {} }}", quoted_literal(x.url), quoted_literal(x.filename));
    }
    std::string operator()(const content::FileData& x) const {
      return fmt::format("FileData {{ data: [{}], filename: {}, mime_type: {} }}", fmt::join(x.data, ", "),
                         quoted_literal(x.filename), quoted_literal(x.mime_type));
    }
    std::string operator()(const content::Voice& x) const {
      return fmt::format("Voice {{ url: {}, duration_seconds: {} }}", quoted_literal(x.url), x.duration_seconds);
    }
    std::string operator()(const content::Location& x) const {
      return fmt::format("Location {{ lat: {}, lon: {} }}", x.lat, x.lon);
    }
    std::string operator()(const content::Command& x) const {
      std::string args;
      for (const auto& a : x.args) args += (args.empty() ? "" : ", ") + quoted_literal(a);
      return fmt::format("Command {{ name: {}, args: [{}] }}", quoted_literal(x.name), args);
    }
  };
  return std::visit(Render{}, c);
}

std::vector<std::string_view> split_message(std::string_view text, std::size_t max_len) {
  if (text.size() <= max_len) return {text};
  std::vector<std::string_view> pieces;
  std::string_view remaining = text;
  while (remaining.size() > max_len) {
    // The last character boundary at or below the limit: a continuation byte starts none.
    std::size_t end = max_len;
    while (end > 1 && (static_cast<unsigned char>(remaining[end]) & 0xC0) == 0x80) --end;
    const std::size_t newline = remaining.substr(0, end).rfind('\n');
    const std::size_t cut = newline == std::string_view::npos ? end : newline;
    pieces.push_back(remaining.substr(0, cut));
    std::string_view rest = remaining.substr(cut);
    if (rest.starts_with("\r\n"))
      rest.remove_prefix(2);
    else if (rest.starts_with('\n'))
      rest.remove_prefix(1);
    if (rest.empty()) return pieces;
    remaining = rest;
  }
  pieces.push_back(remaining);
  return pieces;
}

}  // namespace kestovan::channels
