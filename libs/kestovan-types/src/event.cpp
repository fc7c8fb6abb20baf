#include "kestovan/types/event.hpp"

#include <cmath>

namespace kestovan::types {

namespace {

using base::Value;

}  // namespace

std::string_view display_name(MessageRole role) {
  switch (role) {
    case MessageRole::User:
      return "User";
    case MessageRole::Agent:
      return "Agent";
    case MessageRole::System:
      return "System";
    case MessageRole::Tool:
      return "Tool";
  }
  return "";
}

std::string_view display_name(MemoryOperation op) {
  switch (op) {
    case MemoryOperation::Created:
      return "Created";
    case MemoryOperation::Updated:
      return "Updated";
    case MemoryOperation::Deleted:
      return "Deleted";
  }
  return "";
}

namespace duration_ms {
base::Value serialize(const std::optional<std::chrono::nanoseconds>& ttl) {
  if (!ttl) return Value::nil();
  // A negative duration cannot be a time-to-live; it is written as zero.
  auto ns = ttl->count() < 0 ? 0 : ttl->count();
  return Value::from_uint(static_cast<std::uint64_t>(ns / 1'000'000));
}
}  // namespace duration_ms

Event Event::create(AgentId source, EventTarget target, EventPayload payload) {
  Event e;
  e.id = base::Uuid::v4();
  e.source = source;
  e.target = std::move(target);
  e.payload = std::move(payload);
  e.timestamp = base::Timestamp::now();
  return e;
}

std::string Event::to_json() const {
  base::WriteCtx ctx{base::Format::Json};
  Value m = Value::map();
  m.entries.emplace_back(Value::from_string("id"), base::Codec<base::Uuid>::write(id, ctx));
  m.entries.emplace_back(Value::from_string("source"), base::Codec<AgentId>::write(source, ctx));
  m.entries.emplace_back(Value::from_string("target"), base::Codec<EventTarget>::write(target, ctx));
  m.entries.emplace_back(Value::from_string("payload"), base::Codec<EventPayload>::write(payload, ctx));
  m.entries.emplace_back(Value::from_string("timestamp"), base::Codec<base::Timestamp>::write(timestamp, ctx));
  m.entries.emplace_back(Value::from_string("correlation_id"),
                         base::Codec<std::optional<base::Uuid>>::write(correlation_id, ctx));
  m.entries.emplace_back(Value::from_string("ttl"), duration_ms::serialize(ttl));
  return base::emit_json(m).value_or(std::string());  // text keys only: never fails
}

}  // namespace kestovan::types

namespace kestovan::base {

Value Codec<types::EventTarget>::write(const types::EventTarget& t, const WriteCtx& ctx) {
  return write_tagged(t, ctx);
}
Value Codec<types::EventPayload>::write(const types::EventPayload& p, const WriteCtx& ctx) {
  return write_tagged(p, ctx);
}
Value Codec<types::LifecycleEvent>::write(const types::LifecycleEvent& e, const WriteCtx& ctx) {
  return write_tagged(e, ctx);
}
Value Codec<types::NetworkEvent>::write(const types::NetworkEvent& e, const WriteCtx& ctx) {
  return write_tagged(e, ctx);
}
Value Codec<types::SystemEvent>::write(const types::SystemEvent& e, const WriteCtx& ctx) {
  return write_tagged(e, ctx);
}

}  // namespace kestovan::base
