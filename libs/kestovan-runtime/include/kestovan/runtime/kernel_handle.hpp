// The services of the kernel that the agent loops and tools call back into. The runtime
// declares it; the kernel implements it, so the runtime never depends on the kernel.
#pragma once

namespace kestovan::runtime {

class KernelHandle {
 public:
  virtual ~KernelHandle() = default;
};

}  // namespace kestovan::runtime
