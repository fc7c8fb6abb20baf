#pragma once
// The embedded store, generated at build time from the static folder.

#include <cstddef>
#include <string_view>

namespace kestovan::dashboard::detail {

struct EmbeddedPart {
  std::string_view name;
  std::string_view text;
};

extern const EmbeddedPart kEmbeddedParts[];
extern const std::size_t kEmbeddedPartCount;

}  // namespace kestovan::dashboard::detail
