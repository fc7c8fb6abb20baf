#pragma once
// Reading a JSON request body the way every JSON route does: at most the default body
// limit, "application/json" content, well-formed text of bounded depth and no key given
// twice in one object. A refusal is the framework's plain-text reply, sent before the
// handler's own checks.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

// What the body is read into: a JSON document of any shape, or a record (whose fields a
// body may not give twice).
enum class BodyShape { Document, Record };

boost::asio::awaitable<std::expected<nlohmann::json, Response>> read_json_body(Request& req,
                                                                               BodyShape shape = BodyShape::Document);

}  // namespace kestovan::api
