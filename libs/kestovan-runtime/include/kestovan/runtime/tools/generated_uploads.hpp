#pragma once
// Where media the tools make for the user (pictures, speech) is stored so the dashboard can
// fetch it: the API's private upload store, registered with its type and expiry. The daemon
// hands the kernel an implementation; without one the tools hand out no links.

#include <expected>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools {

class GeneratedUploads {
 public:
  virtual ~GeneratedUploads() = default;
  // Stores the bytes; `filename` gives the extension ("image.png"). Answers the link
  // ("/api/uploads/{file id}") or the store's error text.
  virtual std::expected<std::string, std::string> store(std::string_view content_type, std::string_view filename,
                                                        std::string data) = 0;
};

}  // namespace kestovan::runtime::tools
