// Agent manifests from agent.toml text.

#include "manifest_check.hpp"

namespace fuzz_agent_toml {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(agent_toml)(const std::uint8_t* data, std::size_t size) {
  auto m = base::from_toml<types::AgentManifest>(fuzz::as_text(data, size));
  if (!m) {
    fuzz::check_error_text(m.error());
    return 0;
  }
  fuzz::check_manifest_writes(*m);
  return 0;
}

}  // namespace fuzz_agent_toml
