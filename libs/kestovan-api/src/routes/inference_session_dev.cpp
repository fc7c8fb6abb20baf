#include "routes/inference_session_dev.hpp"

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::api::routes {

bool dev_infer_session_requested(const std::map<std::string, std::string>& query) {
  auto it = query.find("dev_infer_session");
  if (it == query.end()) return false;
  const std::string v = base::ascii_lower(base::utf8::trim(it->second));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

nlohmann::json infer_control_plane_dev_json(const memory::PersistedInferControlPlane& plane) {
  const std::string id = plane.infer_session_id.to_string();
  return nlohmann::json{{"bundle_version", plane.bundle_version},
                        {"infer_base_url", plane.infer_base_url},
                        {"infer_session_id", id},
                        {"infer_session_id_short", id.substr(0, 8) + "\xE2\x80\xA6"}};
}

}  // namespace kestovan::api::routes
