#pragma once
// Agents answer in Markdown; these turn a reply into what a channel's output format asks
// for: Markdown unchanged, Telegram's HTML subset, Slack's mrkdwn or plain text, and WeCom's
// own plain rendering. Pure text-to-text functions.

#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/config/channels.hpp"

namespace kestovan::channels {

std::string format_for_channel(std::string_view text, types::OutputFormat format);
// WeCom's plain rendering for `plain_text`; otherwise what format_for_channel gives.
std::string format_for_wecom(std::string_view text, types::OutputFormat format);

// Telegram HTML for the inline Markdown of one block: links, bold, code, italics.
std::string render_inline_markdown(std::string_view text);
// "&", "<" and ">" as entities; quotes stay.
std::string escape_html(std::string_view text);

// The text of a heading line: 1 to 6 "#" and a space, then the rest as it stands.
std::optional<std::string_view> heading_text(std::string_view line);
// The text of an ordered item: digits, then ". " or ") ", then the rest.
std::optional<std::string_view> ordered_list_item(std::string_view line);

}  // namespace kestovan::channels
