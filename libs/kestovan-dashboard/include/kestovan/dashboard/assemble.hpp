#pragma once
// The dashboard page, built on every request from 53 named parts: one head, one body, five
// style sheets, eight vendor libraries and 38 application scripts. The parts come from the
// store compiled into the program or from files of the same names below a directory.
//
// Every script element the assembler writes carries the nonce placeholder, and the first
// holds only the analytics placeholder; the server fills both per response. Script
// elements inside the head or body parts get no nonce, so the page's policy blocks them.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestovan::dashboard {

inline constexpr std::string_view HEAD_PART = "index_head.html";
inline constexpr std::string_view BODY_PART = "index_body.html";

inline constexpr std::array<std::string_view, 5> CSS_PARTS = {"css/theme.css", "css/layout.css", "css/components.css",
                                                              "vendor/github-dark.min.css", "vendor/xterm.css"};

inline constexpr std::array<std::string_view, 8> VENDOR_JS_PARTS = {
    "vendor/posthog.array.full.es5.js", "vendor/marked.min.js", "vendor/highlight.min.js",
    "vendor/chart.umd.min.js",          "vendor/d3.min.js",     "vendor/xterm.min.js",
    "vendor/xterm-addon-fit.min.js",    "vendor/alpine.min.js"};

inline constexpr std::array<std::string_view, 38> APP_JS_PARTS = {"js/analytics.js",
                                                                  "js/api.js",
                                                                  "js/daemon_lifecycle.js",
                                                                  "js/page-load-error.js",
                                                                  "js/onboarding-session.js",
                                                                  "js/app.js",
                                                                  "js/fleet-vitals-mixin.js",
                                                                  "js/pages/overview.js",
                                                                  "js/pages/command-palette.js",
                                                                  "js/katex.js",
                                                                  "js/pages/bookmarks.js",
                                                                  "js/pages/chat.js",
                                                                  "js/pages/operator-terminal.js",
                                                                  "js/pages/agents.js",
                                                                  "js/pages/workflows.js",
                                                                  "js/pages/workflow-builder.js",
                                                                  "js/pages/channels.js",
                                                                  "js/pages/skills.js",
                                                                  "js/pages/plix-library.js",
                                                                  "js/pages/home-files.js",
                                                                  "js/pages/hands.js",
                                                                  "js/pages/scheduler.js",
                                                                  "js/pages/settings.js",
                                                                  "js/pages/usage.js",
                                                                  "js/pages/sessions.js",
                                                                  "js/pages/logs.js",
                                                                  "js/pages/timeline.js",
                                                                  "js/pages/wizard.js",
                                                                  "js/pages/approvals.js",
                                                                  "js/pages/comms.js",
                                                                  "js/pages/network.js",
                                                                  "js/pages/runtime.js",
                                                                  "js/pages/orchestration-traces.js",
                                                                  "js/pages/graph-memory.js",
                                                                  "js/pages/trajectories.js",
                                                                  "js/pages/graph-failures.js",
                                                                  "js/pages/graph-proposals.js",
                                                                  "js/pages/missions.js"};

// Alpine.js registers nothing itself; it starts the page, so it is written last.
inline constexpr std::string_view kAlpinePart = "vendor/alpine.min.js";

// Appends the named part to `out`, or fails with a text naming the part and the cause.
using PartReader = std::function<std::expected<void, std::string>(std::string_view name, std::string& out)>;

// The embedded text of a part of the tables above; any other name stops the program with
// "unknown embedded dashboard part: <name>".
std::string_view embedded_part(std::string_view name);

// The page from the embedded store.
std::string assemble_embedded();

// The page from the files below `root`; the error of the first part that is missing,
// unreadable or not UTF-8, and no page.
std::expected<std::string, std::string> assemble_from_dir(const std::filesystem::path& root);

// The routine behind both: asks `read` for each part once, in page order.
std::expected<std::string, std::string> assemble(const PartReader& read);

}  // namespace kestovan::dashboard
