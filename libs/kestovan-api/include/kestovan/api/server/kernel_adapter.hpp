#pragma once
// The ApiKernel of a running daemon: the API's view of one DuskwellKernel.

#include <memory>

#include "kestovan/api/server/app_state.hpp"

namespace kestovan::kernel {
class DuskwellKernel;
}

namespace kestovan::api {

// The kernel's services as the routes reach them. Stopping through the API runs the
// kernel's shutdown once; later calls (the host's own, on its way out) return at once.
std::shared_ptr<ApiKernel> make_api_kernel(std::shared_ptr<kernel::DuskwellKernel> kernel);

}  // namespace kestovan::api
