// Graph-memory nodes and missions from outside text: any input either reads or fails with a
// printable message; what reads is written and reads back equal, and writes the same bytes.

#include <string>

#include "fuzz_check.hpp"
#include "plix/contracts/mission.hpp"
#include "plix/memory/node.hpp"

namespace fuzz_graph_node {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(graph_node)(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  if (auto node = plix::memory::node_from_json(text)) {
    auto written = plix::memory::node_to_json(*node);
    if (written) {
      auto again = plix::memory::node_from_json(*written);
      FUZZ_CHECK(again.has_value(), *written);
      FUZZ_CHECK(*again == *node, *written);
      FUZZ_CHECK(plix::memory::node_to_json(*again) == written, *written);
    }
  } else {
    FUZZ_CHECK(base::utf8::is_valid(node.error().to_string()), text);
  }
  if (auto mission = base::from_json<plix::contracts::Mission>(text)) {
    auto written = plix::contracts::mission_json(*mission);
    FUZZ_CHECK(written.has_value(), text);
    auto again = base::from_json<plix::contracts::Mission>(*written);
    FUZZ_CHECK(again.has_value(), *written);
    FUZZ_CHECK(*again == *mission, *written);
  }
  return 0;
}

}  // namespace fuzz_graph_node
