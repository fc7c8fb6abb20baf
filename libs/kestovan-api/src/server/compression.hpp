#pragma once
// Response compression: gzip, deflate or Brotli as the request's "accept-encoding" allows,
// the highest quality value winning (Brotli, then gzip, then deflate on a tie). Left alone:
// bodies of 32 bytes or less, streamed and upgraded answers, answers to HEAD, gRPC,
// images other than SVG, server-sent events and bodies already encoded.

#include <optional>
#include <string>
#include <string_view>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

enum class ContentCoding { Brotli, Gzip, Deflate };

// The coding to use for a request's "accept-encoding" value; nothing for identity.
std::optional<ContentCoding> choose_coding(std::string_view accept_encoding);

void compress_response(const Request& req, Response& res);

}  // namespace kestovan::api
