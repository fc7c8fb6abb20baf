#pragma once
// The web and media tool families of the routing table.

#include "kestovan/runtime/tools/tool_dispatch.hpp"

namespace kestovan::runtime::tools {

// web_search and web_fetch: the kernel's engines when the call has them, else the fallbacks.
void register_web_tools(ToolRoutingTable& table);
// image_generate, text_to_speech, speech_to_text, media_transcribe, media_describe,
// image_analyze, canvas_present and location_get.
void register_media_tools(ToolRoutingTable& table);
// The fifteen browser_* tools, on the kernel's browser manager.
void register_browser_tools(ToolRoutingTable& table);

}  // namespace kestovan::runtime::tools
