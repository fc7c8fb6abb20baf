#pragma once
// The route table: every path of the HTTP API with its methods and handlers, and the
// matcher that finds the route of a request path.
//
// Patterns: "{name}" matches one non-empty segment, "{*name}" the whole non-empty rest of
// the path, anything else is literal and case-sensitive. Where a literal and a parameter
// could both match, the literal is tried first; a path is matched before its method, so a
// path without the request's method answers 405 even when another pattern would take it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

using HandlerFn = boost::asio::awaitable<Response> (*)(AppStatePtr, Request&);

struct RouteEntry {
  std::uint16_t position;  // mounting position of the path
  std::string_view method;
  std::string_view path;
  std::string_view handler;  // module and function name
  HandlerFn fn;              // null: the handler's subsystem is not built (501)
};

std::span<const RouteEntry> route_table();

class RouteMatcher {
 public:
  struct Method {
    std::string_view method;
    const RouteEntry* entry;
  };
  struct Route {
    std::string_view pattern;
    std::vector<Method> methods;  // in the order they were attached
    std::string allow;            // the "allow" header: methods joined by ",", HEAD after GET
    const RouteEntry* find(std::string_view method) const;
  };
  struct Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;  // raw (not yet percent-decoded)
  };

  explicit RouteMatcher(std::span<const RouteEntry> entries);
  ~RouteMatcher();

  std::optional<Match> match(std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Node;
  std::vector<Route> routes_;
  std::unique_ptr<Node> root_;
};

// "%41" -> "A"; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace kestovan::api
