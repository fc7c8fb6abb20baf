#pragma once
// A multipart/form-data body read part by part from the connection: a part's data comes in
// pieces of bounded size, so a large file goes to disk without being held in memory.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

class MultipartReader {
 public:
  struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
  };

  // The boundary of a "multipart/form-data" content type, or nothing.
  static std::optional<std::string> boundary_of(std::string_view content_type);

  MultipartReader(RequestBody& body, std::string boundary);

  // The next part's header (the rest of the current part is skipped), nothing at the
  // closing delimiter, or the reason the body is not a well-formed multipart body.
  boost::asio::awaitable<std::expected<std::optional<Part>, std::string>> next_part();
  // The next piece of the current part's data; empty at its end.
  boost::asio::awaitable<std::expected<std::string, std::string>> read_chunk();

 private:
  boost::asio::awaitable<std::expected<bool, std::string>> fill();

  RequestBody& body_;
  std::string delimiter_;  // "\r\n--" boundary
  std::string buf_;
  bool started_ = false;
  bool in_part_ = false;
  bool done_ = false;
};

}  // namespace kestovan::api
