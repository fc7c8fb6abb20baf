#include "kestovan/runtime/tools/shell_port_preflight.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "kestovan/base/ascii.hpp"
#include "tools/unicode_regex.hpp"

namespace kestovan::runtime::tools {

namespace {

bool is_server_command(const std::string& lower) {
  static constexpr std::string_view kMarkers[] = {"http.server",
                                                  "simplehttpserver",
                                                  "uvicorn",
                                                  "gunicorn",
                                                  "hypercorn",
                                                  "daphne",
                                                  "granian",
                                                  "flask run",
                                                  "quart run",
                                                  "manage.py runserver",
                                                  "django-admin runserver",
                                                  "webpack-dev-server",
                                                  "webpack serve",
                                                  " vite",
                                                  "vite "};
  for (auto m : kMarkers)
    if (lower.contains(m)) return true;
  if (lower.starts_with("vite")) return true;
  static constexpr std::string_view kMore[] = {"next dev",  "parcel ",   "php -s",   "php --server",
                                               "ruby -run", "npx serve", "serve -s", "live-server"};
  for (auto m : kMore)
    if (lower.contains(m)) return true;
  struct Pair {
    std::string_view first;
    std::initializer_list<std::string_view> second;
  };
  static const Pair kPairs[] = {{"node ", {"listen", "server.js", "index.js"}},
                                {"npm ", {"start", "run dev"}},
                                {"pnpm ", {"start", "dev"}},
                                {"yarn ", {"start", "dev"}},
                                {"bun ", {"run", "dev"}},
                                {"cargo run", {"server", "listen"}}};
  for (const auto& p : kPairs) {
    if (!lower.contains(p.first)) continue;
    for (auto s : p.second)
      if (lower.contains(s)) return true;
  }
  return false;
}

std::optional<std::uint16_t> read_port(std::string_view digits) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct PortPattern {
  std::unique_ptr<re2::RE2> re;
  bool boundary_before;  // a \b before the match's first character
  bool boundary_after;   // a \b after the captured digits
};

const std::vector<PortPattern>& port_patterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<PortPattern>();
    v->push_back({std::make_unique<re2::RE2>("(?:^|" KESTOVAN_RE_S
                                             "|[/;'\"`])(?:127\\.0\\.0\\.1|0\\.0\\.0\\.0|localhost):(" KESTOVAN_RE_D
                                             "{2,5})(?:" KESTOVAN_RE_S "|[/;'\"`]|$)"),
                  false, false});
    v->push_back({std::make_unique<re2::RE2>("--port(?:=|" KESTOVAN_RE_S "+)(" KESTOVAN_RE_D "{2,5})"), false, true});
    v->push_back(
        {std::make_unique<re2::RE2>("(?:^|" KESTOVAN_RE_S ")-p(?:=|" KESTOVAN_RE_S "+)(" KESTOVAN_RE_D "{2,5})"), false,
         true});
    v->push_back({std::make_unique<re2::RE2>("PORT(?:=|" KESTOVAN_RE_S "+)(" KESTOVAN_RE_D "{2,5})"), true, true});
    return v;
  }();
  return *patterns;
}

bool port_in_use(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool busy = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    busy = errno == EADDRINUSE;
  } else if (::listen(fd, 128) != 0) {
    busy = errno == EADDRINUSE;
  }
  ::close(fd);
  return busy;
}

}  // namespace

void push_port(std::vector<std::uint16_t>& ports, std::uint16_t port) {
  if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

std::vector<std::uint16_t> shell_listen_ports(std::string_view command) {
  const std::string lower = base::ascii_lower(command);
  if (!is_server_command(lower)) return {};
  std::vector<std::uint16_t> ports;
  for (const auto& p : port_patterns()) {
    detail::for_each_match(
        *p.re, command,
        [&](std::string_view whole, std::string_view digits) {
          if (p.boundary_before && !detail::word_boundary_at(command, detail::offset_in(command, whole))) return false;
          return !p.boundary_after ||
                 detail::word_boundary_at(command, detail::offset_in(command, digits) + digits.size());
        },
        [&](std::string_view, std::string_view digits) {
          if (auto port = read_port(digits)) push_port(ports, *port);
          return true;
        });
  }
  if (auto at = lower.find("http.server"); at != std::string::npos) {
    std::string_view after = std::string_view(lower).substr(at + 11);
    if (auto next = after.find("http.server"); next != std::string_view::npos) after = after.substr(0, next);
    std::size_t start = after.find_first_not_of(" \t\n\r\f\v");
    if (start != std::string_view::npos) {
      after = after.substr(start);
      std::string_view word = after.substr(0, after.find_first_of(" \t\n\r\f\v"));
      if (auto port = read_port(word)) push_port(ports, *port);
    }
  }
  if (ports.empty()) {
    if (lower.contains("http.server") || lower.contains("simplehttpserver")) {
      push_port(ports, 8000);
    } else if (lower.contains("flask run") || lower.contains("quart run")) {
      push_port(ports, 5000);
    } else if (lower.contains("manage.py runserver") || lower.contains("django-admin runserver")) {
      push_port(ports, 8000);
    }
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::optional<std::string> preflight_shell_listen_ports(std::string_view command) {
  for (auto port : shell_listen_ports(command)) {
    if (!port_in_use(port)) continue;
    const std::string p = std::to_string(port);
    const std::string next = std::to_string(std::min<unsigned>(port + 1u, 65535u));
    return "Port " + p +
           " appears to already be in use on 127.0.0.1 (runtime preflight bind check). Another process is likely "
           "listening. Choose a free port (e.g. " +
           next + "), stop the other service, or probe first: `lsof -nP -iTCP:" + p +
           " -sTCP:LISTEN` (macOS/Linux) / `netstat -ano | findstr :" + p +
           "` (Windows cmd). If you did not intend to start a server, avoid auto-binding dev servers unless the user "
           "asked.";
  }
  return std::nullopt;
}

}  // namespace kestovan::runtime::tools
