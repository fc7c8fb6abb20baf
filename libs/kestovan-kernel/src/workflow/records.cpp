#include "kestovan/kernel/workflow/records.hpp"

namespace kestovan::kernel::workflow {

base::DecodeStatus read_workflow_id(const base::Value& v, WorkflowId& out) {
  constexpr std::string_view kExpected = "a formatted UUID string";
  if (v.kind != base::ValueKind::String) return std::unexpected(base::invalid_type(v, kExpected));
  auto parsed = types::parse_uuid(v.text);
  if (!parsed) return std::unexpected(std::move(base::invalid_value(v, kExpected)).at(v));
  out = WorkflowId(*parsed);
  return {};
}

std::expected<Workflow, std::string> read_workflow_json(std::string_view text) {
  auto read = base::from_json<Workflow>(text);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

std::string write_workflow_json(const Workflow& workflow) { return base::to_json(workflow, 2); }

}  // namespace kestovan::kernel::workflow

namespace kestovan::base {

namespace {

using kestovan::kernel::workflow::ErrorMode;
using kestovan::kernel::workflow::StepAgent;
using kestovan::kernel::workflow::StepMode;

// A simple form given as an object ({"fan_out": {...}}) carries fields it has none of; only
// null may stand beside its name.
template <class W>
DecodeStatus refuse_unit_body(const Value& v) {
  if (v.kind != ValueKind::Map || v.entries.size() != 1) return {};
  const auto& [key, body] = v.entries.front();
  if (key.kind != ValueKind::String || body.is_nil()) return {};
  const std::size_t index = W::tagged.index_of(key.text);
  if (index >= W::tagged.kSize) return {};
  bool unit = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)(unit = TaggedUnit<std::variant_alternative_t<I, typename W::Variant>>) : void()), ...);
  }(std::make_index_sequence<std::variant_size_v<typename W::Variant>>{});
  if (!unit) return {};
  return std::unexpected(std::move(invalid_type(body, "unit variant")).at(body).under(key.text));
}

}  // namespace

DecodeStatus Codec<StepAgent>::read(const Value& v, StepAgent& out) {
  // Untagged: the id form is tried first, so an object with both keys reads as the id.
  StepAgent::ById by_id;
  if (read_record(v, by_id)) {
    out.value = std::move(by_id);
    return {};
  }
  StepAgent::ByName by_name;
  if (read_record(v, by_name)) {
    out.value = std::move(by_name);
    return {};
  }
  return std::unexpected(std::move(custom_error("data did not match any variant of untagged enum StepAgent")).at(v));
}

Value Codec<StepAgent>::write(const StepAgent& a, const WriteCtx& ctx) {
  return std::visit([&](const auto& form) { return write_record(form, ctx); }, a.value);
}

DecodeStatus Codec<StepMode>::read(const Value& v, StepMode& out) {
  if (auto unit = refuse_unit_body<StepMode>(v); !unit) return unit;
  return read_tagged(v, out);
}
Value Codec<StepMode>::write(const StepMode& m, const WriteCtx& ctx) { return write_tagged(m, ctx); }

DecodeStatus Codec<ErrorMode>::read(const Value& v, ErrorMode& out) {
  if (auto unit = refuse_unit_body<ErrorMode>(v); !unit) return unit;
  return read_tagged(v, out);
}
Value Codec<ErrorMode>::write(const ErrorMode& m, const WriteCtx& ctx) { return write_tagged(m, ctx); }

DecodeStatus Codec<kestovan::kernel::workflow::AggregationStrategy>::read(
    const Value& v, kestovan::kernel::workflow::AggregationStrategy& out) {
  return read_tagged(v, out);
}
Value Codec<kestovan::kernel::workflow::AggregationStrategy>::write(
    const kestovan::kernel::workflow::AggregationStrategy& s, const WriteCtx& ctx) {
  return write_tagged(s, ctx);
}

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(kestovan::kernel::workflow::WorkflowStep);
KESTOVAN_INSTANTIATE_RECORD(kestovan::kernel::workflow::Workflow);
