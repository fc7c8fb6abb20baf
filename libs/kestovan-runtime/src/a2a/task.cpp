#include "kestovan/runtime/a2a/task.hpp"

#include "kestovan/base/decode_error.hpp"

namespace kestovan::runtime::a2a {

A2aMessage A2aMessage::text(std::string role, std::string text) {
  return A2aMessage{std::move(role), {A2aPart(A2aPartAlternatives::Text{std::move(text)})}};
}

}  // namespace kestovan::runtime::a2a

namespace kestovan::base {

using kestovan::runtime::a2a::A2aPart;
using kestovan::runtime::a2a::A2aTaskStatus;
using kestovan::runtime::a2a::A2aTaskStatusWrapper;

namespace {
struct StatusObject {
  A2aTaskStatus state = A2aTaskStatus::Submitted;
  std::optional<nlohmann::json> message;
  static constexpr std::string_view record_name = "A2aTaskStatusObject";
  static constexpr auto fields = record_fields(field("state", &StatusObject::state).required(),
                                               field("message", &StatusObject::message));
};
}  // namespace

// The object form is tried first, then the bare state; only the one message is reported.
DecodeStatus Codec<A2aTaskStatusWrapper>::read(const Value& v, A2aTaskStatusWrapper& out) {
  if (v.kind == ValueKind::Map) {
    StatusObject object;
    if (read_record(v, object)) {
      out = A2aTaskStatusWrapper::WithMessage{object.state, std::move(object.message)};
      return {};
    }
  } else {
    A2aTaskStatus state{};
    if (Codec<A2aTaskStatus>::read(v, state)) {
      out = state;
      return {};
    }
  }
  return std::unexpected(
      std::move(custom_error("data did not match any variant of untagged enum A2aTaskStatusWrapper")).at(v));
}

Value Codec<A2aTaskStatusWrapper>::write(const A2aTaskStatusWrapper& s, const WriteCtx& ctx) {
  if (const auto* bare = std::get_if<A2aTaskStatus>(&s.value)) return Codec<A2aTaskStatus>::write(*bare, ctx);
  const auto& object = std::get<A2aTaskStatusWrapper::WithMessage>(s.value);
  return write_record(StatusObject{object.state, object.message}, ctx);
}

DecodeStatus Codec<A2aPart>::read(const Value& v, A2aPart& out) { return read_tagged(v, out); }
Value Codec<A2aPart>::write(const A2aPart& p, const WriteCtx& ctx) { return write_tagged(p, ctx); }

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(kestovan::runtime::a2a::A2aMessage);
KESTOVAN_INSTANTIATE_RECORD(kestovan::runtime::a2a::A2aArtifact);
KESTOVAN_INSTANTIATE_RECORD(kestovan::runtime::a2a::A2aTask);
