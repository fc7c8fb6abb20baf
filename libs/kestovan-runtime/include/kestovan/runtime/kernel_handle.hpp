// The services of the kernel that the agent loops and tools call back into. The runtime
// declares it; the kernel implements it, so the runtime never depends on the kernel.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime {

class KernelHandle {
 public:
  virtual ~KernelHandle() = default;

  // ---- shared key-value memory -----------------------------------------------------------
  // The value stored under the key of the kernel's shared key-value memory; nothing when
  // absent; "Memory recall failed: ..." when the store cannot be read.
  virtual std::expected<std::optional<nlohmann::json>, std::string> memory_recall(std::string_view key) = 0;
  // Stores the value under the key, replacing an earlier one; "Memory store failed: ...".
  virtual std::expected<void, std::string> memory_store(std::string_view key, nlohmann::json value) = 0;
  // ---- end of shared key-value memory ----------------------------------------------------
};

}  // namespace kestovan::runtime
