#include <stdexcept>

#include "server/route_table.hpp"

namespace kestovan::api {

struct RouteMatcher::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string rest_name;  // "{*name}" ending here
  int rest_route = -1;
  int route = -1;
};

namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  if (path == "/") return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const RouteEntry* RouteMatcher::Route::find(std::string_view method) const {
  for (const auto& m : methods)
    if (m.method == method) return m.entry;
  return nullptr;
}

RouteMatcher::RouteMatcher(std::span<const RouteEntry> entries) : root_(std::make_unique<Node>()) {
  for (const auto& e : entries) {
    if (!routes_.empty() && routes_.back().pattern == e.path) {
      routes_.back().methods.push_back({e.method, &e});
      continue;
    }
    for (const auto& r : routes_)
      if (r.pattern == e.path) throw std::logic_error("route path mounted twice: " + std::string(e.path));
    routes_.push_back(Route{e.path, {{e.method, &e}}, {}});
  }
  for (auto& r : routes_) {
    for (const auto& m : r.methods) {
      if (!r.allow.empty()) r.allow += ',';
      r.allow += m.method;
      if (m.method == "GET") r.allow += ",HEAD";
    }
  }

  for (std::size_t i = 0; i < routes_.size(); ++i) {
    Node* node = root_.get();
    auto segments = split_segments(routes_[i].pattern);
    bool done = false;
    for (auto seg : segments) {
      if (seg.size() > 3 && seg.starts_with("{*") && seg.ends_with("}")) {
        node->rest_name = std::string(seg.substr(2, seg.size() - 3));
        node->rest_route = static_cast<int>(i);
        done = true;
        break;
      }
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        auto name = std::string(seg.substr(1, seg.size() - 2));
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = name;
        } else if (node->param_name != name) {
          throw std::logic_error("conflicting parameter names at " + std::string(routes_[i].pattern));
        }
        node = node->param.get();
        continue;
      }
      auto it = node->literals.find(seg);
      if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
    if (!done) node->route = static_cast<int>(i);
  }
}

RouteMatcher::~RouteMatcher() = default;

std::optional<RouteMatcher::Match> RouteMatcher::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto segments = split_segments(path);
  Match m;
  // Depth-first: the literal child first, then the parameter, then a rest parameter.
  struct Walker {
    const RouteMatcher& self;
    const std::vector<std::string_view>& segs;
    std::string_view full;
    Match& out;
    bool walk(const Node* node, std::size_t i) {
      if (i == segs.size()) {
        if (node->route < 0) return false;
        out.route = &self.routes_[static_cast<std::size_t>(node->route)];
        return true;
      }
      auto seg = segs[i];
      if (auto it = node->literals.find(seg); it != node->literals.end())
        if (walk(it->second.get(), i + 1)) return true;
      if (node->param && !seg.empty()) {
        out.params.emplace_back(node->param_name, std::string(seg));
        if (walk(node->param.get(), i + 1)) return true;
        out.params.pop_back();
      }
      if (node->rest_route >= 0) {
        // The rest starts at segment i: find where it begins in the original path.
        std::size_t offset = 1;
        for (std::size_t k = 0; k < i; ++k) offset += segs[k].size() + 1;
        auto rest = full.substr(offset);
        if (!rest.empty()) {
          out.params.emplace_back(node->rest_name, std::string(rest));
          out.route = &self.routes_[static_cast<std::size_t>(node->rest_route)];
          return true;
        }
      }
      return false;
    }
  } walker{*this, segments, path, m};
  if (!walker.walk(root_.get(), 0)) return std::nullopt;
  return m;
}

}  // namespace kestovan::api
