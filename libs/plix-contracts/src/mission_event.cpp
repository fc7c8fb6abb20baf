#include "plix/contracts/mission_event.hpp"

namespace plix::contracts {

const MissionId& MissionEvent::mission_id() const {
  return std::visit([](const auto& alt) -> const MissionId& { return alt.mission_id; }, value);
}

std::string mission_event_json(const MissionEvent& event) { return base::to_json(event); }

}  // namespace plix::contracts

namespace kestovan::base {

DecodeStatus Codec<plix::contracts::MissionEvent>::read(const Value& v, plix::contracts::MissionEvent& out) {
  return read_tagged(v, out);
}
Value Codec<plix::contracts::MissionEvent>::write(const plix::contracts::MissionEvent& e, const WriteCtx& ctx) {
  return write_tagged(e, ctx);
}

}  // namespace kestovan::base
