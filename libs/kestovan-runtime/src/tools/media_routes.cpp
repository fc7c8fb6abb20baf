// Routing of the media tools.

#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/media_tools.hpp"
#include "tools/web_media_families.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

const media::MediaServices& services_of(const DispatchContext& c) {
  static const media::MediaServices kNone;
  return c.media ? *c.media : kNone;
}

std::filesystem::path uploads_dir_of(const media::MediaServices& s) {
  if (!s.uploads_dir.empty()) return s.uploads_dir;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return (ec ? std::filesystem::path("/tmp") : tmp) / "duskwell_uploads";
}

awaitable<ToolOutcome> route_image_generate(const json& input, const DispatchContext& c) {
  auto op = tool_image_generate(input, c.workspace_root, services_of(c));
  co_return co_await std::move(op);
}
awaitable<ToolOutcome> route_text_to_speech(const json& input, const DispatchContext& c) {
  auto op = tool_text_to_speech(input, c.workspace_root, services_of(c));
  co_return co_await std::move(op);
}
awaitable<ToolOutcome> route_speech_to_text(const json& input, const DispatchContext& c) {
  auto op = tool_speech_to_text(input, c.workspace_root, services_of(c));
  co_return co_await std::move(op);
}
awaitable<ToolOutcome> route_media_transcribe(const json& input, const DispatchContext& c) {
  const auto& s = services_of(c);
  auto op = tool_media_transcribe(input, c.workspace_root, c.plix_library_root, s, uploads_dir_of(s));
  co_return co_await std::move(op);
}
awaitable<ToolOutcome> route_media_describe(const json& input, const DispatchContext& c) {
  auto op = tool_media_describe(input, c.workspace_root, services_of(c));
  co_return co_await std::move(op);
}
awaitable<ToolOutcome> route_image_analyze(const json& input, const DispatchContext& c) {
  auto op = tool_image_analyze(input, c.workspace_root);
  co_return co_await std::move(op);
}
awaitable<ToolOutcome> route_canvas_present(const json& input, const DispatchContext& c) {
  auto op = tool_canvas_present(input, c.workspace_root);
  co_return co_await std::move(op);
}
awaitable<ToolOutcome> route_location_get(const json&, const DispatchContext& c) {
  auto op = tool_location_get(services_of(c));
  co_return co_await std::move(op);
}

}  // namespace

void register_media_tools(ToolRoutingTable& table) {
  table.add("image_generate", &route_image_generate);
  table.add("text_to_speech", &route_text_to_speech);
  table.add("speech_to_text", &route_speech_to_text);
  table.add("media_transcribe", &route_media_transcribe);
  table.add("media_describe", &route_media_describe);
  table.add("image_analyze", &route_image_analyze);
  table.add("canvas_present", &route_canvas_present);
  table.add("location_get", &route_location_get);
}

}  // namespace kestovan::runtime::tools
