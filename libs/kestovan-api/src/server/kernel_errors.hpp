#pragma once
// The API's form of a kernel operation's error: the error's display text, or for a manifest
// update its kind and the text the route shows.

#include <expected>
#include <string>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/kernel/error.hpp"

namespace kestovan::api {

inline std::expected<void, std::string> text_result(const kernel::KernelResult<void>& r) {
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

// An unknown agent shows its id; a changed name, the update's only Config error, its bare
// reason; anything else the full display text.
inline ApiKernel::ManifestUpdateError manifest_update_error(const types::AgentId& id, const kernel::KernelError& e) {
  using Kind = ApiKernel::ManifestUpdateError::Kind;
  const types::DuskwellError* d = e.duskwell();
  if (d && d->kind() == types::DuskwellError::Kind::AgentNotFound) return {Kind::NotFound, id.to_string()};
  if (d && d->kind() == types::DuskwellError::Kind::Config) return {Kind::NameMismatch, d->text()};
  return {Kind::Other, e.to_string()};
}

}  // namespace kestovan::api
