#pragma once
// The static files of the dashboard built into the server: icons, the web manifest and the
// service worker. A directory source may replace each of them.

#include <string_view>

namespace kestovan::api::webchat {

std::string_view embedded_kestovan_logo_png();
std::string_view embedded_logo_png();
std::string_view embedded_favicon_ico();
std::string_view embedded_manifest_json();
std::string_view embedded_sw_js();

}  // namespace kestovan::api::webchat
