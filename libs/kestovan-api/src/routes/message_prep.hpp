#pragma once
// What happens to a message's attachments before the turn: images become image blocks,
// audio becomes text (a stored transcript or one made now), other files are copied into the
// agent's workspace, and the turn text is composed with the voice context, upload hints and
// voice policy blocks around the user's words.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/types.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::api::routes {

// Image blocks of the image attachments whose files can be read.
std::vector<types::ContentBlock> resolve_attachments(const std::vector<AttachmentRef>& attachments);
// The user's text with the transcripts of its audio attachments merged in.
boost::asio::awaitable<std::string> prepare_user_message_for_audio_turn(ApiKernel& kernel, std::string text,
                                                                        std::vector<AttachmentRef> attachments);
std::string merge_client_with_voice_transcripts(std::string_view client, const std::vector<std::string>& transcripts);
bool all_audio_fully_transcribed(const std::vector<AttachmentRef>& attachments);
std::string audio_upload_ingress_lead(const std::vector<AttachmentRef>& attachments);
// The voice-input flag and visibility of the turn.
std::pair<std::optional<bool>, std::optional<types::Visibility>> message_turn_constraints(
    const MessageRequest& request, const std::vector<AttachmentRef>& attachments);
std::string workspace_upload_hints(const std::filesystem::path& workspace,
                                   const std::vector<AttachmentRef>& attachments);
std::string audio_upload_tool_hints(const std::vector<AttachmentRef>& attachments);
// The whole turn text of a message (each route checks its length).
boost::asio::awaitable<std::string> compose_turn_text(ApiKernel& kernel, types::AgentId agent, std::string message,
                                                      std::vector<AttachmentRef> attachments);

}  // namespace kestovan::api::routes
