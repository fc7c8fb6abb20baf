#include "kestovan/types/agent_resources.hpp"

namespace kestovan::base {

using types::ScheduleMode;

DecodeStatus Codec<ScheduleMode>::read(const Value& v, ScheduleMode& out) { return read_tagged(v, out); }

Value Codec<ScheduleMode>::write(const ScheduleMode& m, const WriteCtx& ctx) { return write_tagged(m, ctx); }

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ResourceQuota);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AutonomousConfig);
