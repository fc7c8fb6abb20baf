#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace kestovan::runtime::context {

// Compact JSON text; a value that cannot be written (invalid UTF-8) gives "" so it adds
// nothing to a size estimate or a signature.
inline std::string compact_json(const nlohmann::json& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kestovan::runtime::context
