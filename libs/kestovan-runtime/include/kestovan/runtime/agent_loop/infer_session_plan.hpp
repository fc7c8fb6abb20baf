// How a turn uses the inference session remembered on its chat session: reuse it, patch it, or
// create a new one. A session remembered for another base URL than the one configured now is
// forgotten without a DELETE: the bearer key is only ever sent to the configured service, never
// to a URL read from stored data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestovan/memory/session.hpp"

namespace kestovan::runtime::agent_loop {

struct InferSessionStep {
  enum class Kind : std::uint8_t { Reuse, Patch, Create };
  Kind kind = Kind::Create;
  // Create only: the remembered session to delete first (on the configured base URL).
  std::optional<base::Uuid> delete_before_create;
  friend bool operator==(const InferSessionStep&, const InferSessionStep&) = default;
};

// `base_url` is the configured, normalised base URL of the turn's inference client. Patch is
// only a first choice: a baseline that does not parse or yields no patch leads to create.
InferSessionStep choose_infer_session_step(const std::optional<memory::PersistedInferControlPlane>& plane,
                                           std::string_view base_url, std::string_view static_fingerprint);

// The step to take after a patch could not be made or sent: forget the plane, delete it only
// when it lives on the configured base URL.
InferSessionStep create_step_after(const std::optional<memory::PersistedInferControlPlane>& plane,
                                   std::string_view base_url);

}  // namespace kestovan::runtime::agent_loop
