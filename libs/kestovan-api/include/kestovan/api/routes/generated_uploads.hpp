#pragma once
// The upload store as the media tools see it: generated pictures and speech stored privately,
// registered with their type and expiry, and served under "/api/uploads/".

#include <memory>

#include "kestovan/runtime/tools/generated_uploads.hpp"

namespace kestovan::api {

std::shared_ptr<runtime::tools::GeneratedUploads> make_generated_uploads();

}  // namespace kestovan::api
