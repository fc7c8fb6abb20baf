#pragma once
// The media tools: image generation, speech both ways, image description and analysis,
// canvases and the host's location. Each answers a result text or an error text.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/runtime/media/media_services.hpp"
#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime::tools {

using OptionalPath = std::optional<std::filesystem::path>;

// Pictures from OpenAI's image API, saved into the workspace's output folder and the upload
// store; a JSON summary with their links.
boost::asio::awaitable<ToolOutcome> tool_image_generate(const nlohmann::json& input, OptionalPath workspace_root,
                                                        const media::MediaServices& services);
boost::asio::awaitable<ToolOutcome> tool_text_to_speech(const nlohmann::json& input, OptionalPath workspace_root,
                                                        const media::MediaServices& services);
boost::asio::awaitable<ToolOutcome> tool_speech_to_text(const nlohmann::json& input, OptionalPath workspace_root,
                                                        const media::MediaServices& services);
boost::asio::awaitable<ToolOutcome> tool_media_transcribe(const nlohmann::json& input, OptionalPath workspace_root,
                                                          OptionalPath library_dir,
                                                          const media::MediaServices& services,
                                                          std::filesystem::path uploads_dir);
boost::asio::awaitable<ToolOutcome> tool_media_describe(const nlohmann::json& input, OptionalPath workspace_root,
                                                        const media::MediaServices& services);
boost::asio::awaitable<ToolOutcome> tool_image_analyze(const nlohmann::json& input, OptionalPath workspace_root);
boost::asio::awaitable<ToolOutcome> tool_canvas_present(const nlohmann::json& input, OptionalPath workspace_root);
boost::asio::awaitable<ToolOutcome> tool_location_get(const media::MediaServices& services);

// Format by signature ("png", "jpeg", "gif", "webp", "bmp", "ico", "unknown").
std::string detect_image_format(std::string_view bytes);
// Width and height from the file's header, when its format stores them there.
std::optional<std::pair<std::uint32_t, std::uint32_t>> extract_image_dimensions(std::string_view bytes,
                                                                                std::string_view format);
// "1023 B", "1.5 KB", "1.0 MB".
std::string human_size(std::uint64_t bytes);
// The accepted HTML unchanged, or the refusal.
std::expected<std::string, std::string> sanitize_canvas_html(std::string_view html, std::size_t max_bytes);

}  // namespace kestovan::runtime::tools
