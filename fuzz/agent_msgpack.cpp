// Agent manifests from the MessagePack blobs of the agents table (named or positional).

#include "manifest_check.hpp"

namespace fuzz_agent_msgpack {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(agent_msgpack)(const std::uint8_t* data, std::size_t size) {
  auto m = base::from_msgpack<types::AgentManifest>(std::span<const std::uint8_t>(data, size));
  if (!m) {
    fuzz::check_error_text(m.error());
    return 0;
  }
  fuzz::check_manifest_writes(*m);
  return 0;
}

}  // namespace fuzz_agent_msgpack
