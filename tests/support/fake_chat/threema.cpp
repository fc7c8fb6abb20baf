#include "support/fake_chat/threema.hpp"

#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

FakeThreemaGateway::FakeThreemaGateway(std::string id, std::string secret, std::string credits) {
  platform_.server().handle("GET", "/credits", [id, secret, credits](const RecordedRequest& r) {
    if (wire::field(r.query, "from") != id || wire::field(r.query, "secret") != secret)
      return ScriptedResponse::text(401, "");
    return ScriptedResponse::text(200, credits);
  });
  platform_.server().handle("POST", "/send_simple", [this, id, secret](const RecordedRequest& r) {
    if (wire::field(r.body, "from") != id || wire::field(r.body, "secret") != secret)
      return ScriptedResponse::text(401, "");
    if (auto refused = refusals_.next()) return *refused;
    const auto to = wire::field(r.body, "to").value_or("");
    const auto text = wire::field(r.body, "text").value_or("");
    if (to.size() != 8 || text.empty() || text.size() > 3500) return ScriptedResponse::text(400, "");
    platform_.record_sent(SentMessage{"threema", to, text, "", r});
    return ScriptedResponse::text(200, "0123456789abcdef");
  });
}

}  // namespace kestovan::test
