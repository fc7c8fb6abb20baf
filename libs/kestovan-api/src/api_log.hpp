#pragma once
// The API library's logger. Log texts and field names are part of the behaviour; no line
// carries a query string, a credential or a request body.

#include <memory>

#include "kestovan/base/log.hpp"

namespace kestovan::api {

inline std::shared_ptr<spdlog::logger> api_log() { return base::logger("api"); }

}  // namespace kestovan::api
