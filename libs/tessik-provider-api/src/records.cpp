#include "tessik/provider_api/records.hpp"

#include <fmt/format.h>

#include <array>

#include "kestovan/base/json_depth.hpp"

namespace kestovan::base {

DecodeStatus Codec<tessik::provider_api::BackendKind>::read(const Value& v, tessik::provider_api::BackendKind& out) {
  using E = tessik::provider_api::BackendKind;
  // The unit form of an externally tagged enumeration: one member, the value's name, null.
  if (v.kind == ValueKind::Map && v.entries.size() == 1 && v.entries[0].first.kind == ValueKind::String &&
      v.entries[0].second.kind == ValueKind::Nil) {
    if (auto e = enum_from_string<E>(v.entries[0].first.text)) {
      out = *e;
      return {};
    }
    auto texts = enum_texts<E>();
    return std::unexpected(std::move(unknown_variant(v.entries[0].first.text, texts)).at(v));
  }
  if (v.kind != ValueKind::String) return std::unexpected(invalid_type(v, "variant identifier"));
  if (auto e = enum_from_string<E>(v.text)) {
    out = *e;
    return {};
  }
  auto texts = enum_texts<E>();
  return std::unexpected(std::move(unknown_variant(v.text, texts)).at(v));
}

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(tessik::provider_api::InferRequest);
KESTOVAN_INSTANTIATE_RECORD_READER(tessik::provider_api::InferResponse);

namespace tessik::provider_api {

bool within_read_depth(std::string_view text) { return base::json_text_nesting(text) <= kMaxReadDepth; }

ReadError too_deep_error() {
  return base::custom_error(fmt::format("recursion limit exceeded: more than {} levels of nesting", kMaxReadDepth));
}

std::string write_infer_request(const InferRequest& request) { return base::to_json(request); }

std::expected<InferRequest, ReadError> read_infer_request(std::string_view text) {
  return read_record_text<InferRequest>(text);
}

std::expected<InferResponse, ReadError> read_infer_response(std::string_view body) {
  return read_record_text<InferResponse>(body);
}

std::expected<InferResponse, ReadError> read_infer_response(const Json& payload) {
  // Measured before the conversion, which would cut a deeper value instead of refusing it.
  if (base::json_nesting(payload) > kMaxReadDepth) return std::unexpected(too_deep_error());
  return base::from_value<InferResponse>(base::from_json_value(payload));
}

}  // namespace tessik::provider_api
