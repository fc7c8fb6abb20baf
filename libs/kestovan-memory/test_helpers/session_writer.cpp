// Writes sessions and canonical appends in a loop until killed, printing the id of every
// session whose save returned, so a test can kill it mid-write and check what survived.
//
//   kestovan-memory-session-writer <database path>

#include <cstdio>
#include <string>

#include "kestovan/memory/substrate.hpp"

int main(int argc, char** argv) {
  using namespace kestovan;
  if (argc != 2) return 2;
  types::MemoryConfig config;
  config.max_connections = 2;
  auto substrate = memory::MemorySubstrate::open(argv[1], config, 0.1f);
  if (!substrate) {
    std::fprintf(stderr, "%s\n", substrate.error().to_string().c_str());
    return 1;
  }
  const auto agent = types::AgentId::generate();
  for (int i = 0;; ++i) {
    auto session = memory::Session::new_chat(types::SessionId::generate(), agent);
    for (int m = 0; m < 20; ++m) {
      session.messages.push_back(
          types::Message::user("message " + std::to_string(i) + "/" + std::to_string(m) + std::string(200, 'x')));
    }
    if (auto r = (*substrate)->sessions().save_session(session); !r) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      return 1;
    }
    if (auto r = (*substrate)->append_canonical(agent, {types::Message::user("turn " + std::to_string(i))}); !r) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      return 1;
    }
    // Only now is the write complete; the test relies on every printed id being stored.
    std::printf("%s %d\n", session.id.to_string().c_str(), i);
    std::fflush(stdout);
  }
}
