#include "kestovan/api/routes/api_error.hpp"

#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"

namespace kestovan::api {

std::string api_error_body(std::string_view request_id, std::string_view path, std::string_view error,
                           std::string_view detail, std::optional<std::string_view> hint) {
  // nlohmann's default object is a std::map: its keys come out in byte order.
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(error);
  body["detail"] = std::string(detail);
  body["path"] = std::string(path);
  body["request_id"] = std::string(request_id);
  if (hint) body["hint"] = std::string(*hint);
  return base::compact_json(body);
}

Response api_json_error(unsigned status, std::string_view request_id, std::string_view path, std::string_view error,
                        std::string detail, std::optional<std::string_view> hint) {
  return Response::json(status, api_error_body(request_id, path, error, detail, hint));
}

std::string colon_path(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '{') {
      auto close = pattern.find('}', i);
      if (close == std::string_view::npos) {
        out.append(pattern.substr(i));
        break;
      }
      auto name = pattern.substr(i + 1, close - i - 1);
      if (!name.empty() && name.front() == '*') name.remove_prefix(1);
      out.push_back(':');
      out.append(name);
      i = close;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace kestovan::api
