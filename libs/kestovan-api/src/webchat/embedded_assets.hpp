#pragma once
// The dashboard files built into the program: the static assets and the stand-in page
// served until the dashboard's own parts are part of the build.

#include <string_view>

namespace kestovan::api::webchat {

std::string_view embedded_kestovan_logo_png();
std::string_view embedded_logo_png();
std::string_view embedded_favicon_ico();
std::string_view embedded_manifest_json();
std::string_view embedded_sw_js();
std::string_view embedded_standin_page();

}  // namespace kestovan::api::webchat
