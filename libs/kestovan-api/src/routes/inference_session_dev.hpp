#pragma once
// The developer block of the agent session routes: which inference-service session stands
// behind the agent's conversation, shown when the query asks for "dev_infer_session".

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "kestovan/memory/session.hpp"

namespace kestovan::api::routes {

// True when "dev_infer_session" is "1", "on", "yes" or "true" (trimmed, letters in any case).
bool dev_infer_session_requested(const std::map<std::string, std::string>& query);

// {"bundle_version", "infer_base_url", "infer_session_id", "infer_session_id_short"}.
nlohmann::json infer_control_plane_dev_json(const memory::PersistedInferControlPlane& plane);

}  // namespace kestovan::api::routes
