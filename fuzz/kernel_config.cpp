// The kernel's config.toml reader: any text either reads or fails with a printable
// message, without exceptions escaping and without touching the environment's files.

#include "kestovan/types/config/kernel_config.hpp"

#include "fuzz_check.hpp"

namespace fuzz_kernel_config {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(kernel_config)(const std::uint8_t* data, std::size_t size) {
  auto c = types::kernel_config_from_toml(fuzz::as_text(data, size));
  if (!c) {
    fuzz::check_error_text(c.error());
  }
  return 0;
}

}  // namespace fuzz_kernel_config
