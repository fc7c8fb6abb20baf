#pragma once
// The baseline an inference session's static part was last set from, and the patch that
// brings the session to the current request without making a new one.

#include <cstdint>
#include <optional>
#include <string>

#include "tessik/provider_api/infer_session.hpp"
#include "tessik/provider_api/records.hpp"

namespace kestovan::runtime::infer_session_delta {

namespace tpa = tessik::provider_api;

// Equality of two JSON trees where numbers keep their kind: unsigned 1 and float 1.0 differ;
// object members compare by key, in any order.
bool json_tree_eq(const nlohmann::json& a, const nlohmann::json& b);

// Two values of one record type compared through their JSON form.
template <class T>
bool json_value_eq(const T& a, const T& b) {
  return json_tree_eq(tpa::value_form(a), tpa::value_form(b));
}

// The request as compact JSON with its messages emptied; every other member kept.
std::optional<std::string> persist_baseline_json(const tpa::InferRequest& request);

// The patch from `baseline` to `current`, or nothing when the session cannot be patched (its
// session reference or backend preference changed) or nothing a patch carries changed.
std::optional<tpa::InferSessionPatchRequest> try_build_infer_session_patch(std::uint64_t bundle_version,
                                                                           std::optional<std::string> tenant_id,
                                                                           const tpa::InferRequest& baseline,
                                                                           const tpa::InferRequest& current);

}  // namespace kestovan::runtime::infer_session_delta
