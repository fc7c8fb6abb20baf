#pragma once
// The spoken copy of a chat reply: synthesised with the local engines, stored as a short-lived
// upload, and named in the response frame (its URL and engine, or why there is none).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kestovan/api/server/app_state.hpp"

namespace kestovan::api::ws {

struct SpokenReply {
  std::optional<std::string> audio_url;
  std::optional<std::string> provider;
  std::optional<std::string> error;
};

// Never fails: every failure is a reason text.
boost::asio::awaitable<SpokenReply> speak_reply(ApiKernel& kernel, std::string text);

// For a response frame whose message asked for a spoken reply: adds "voice_reply_audio_url"
// and "voice_reply_provider", or "voice_reply_error". Silent turns and blank replies get none.
boost::asio::awaitable<void> add_spoken_reply(ApiKernel& kernel, bool requested, bool silent, std::string content,
                                              nlohmann::json& frame);

}  // namespace kestovan::api::ws
