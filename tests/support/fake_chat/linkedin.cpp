#include <fmt/format.h>

#include <chrono>

#include "support/fake_chat/social.hpp"
#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeLinkedIn::FakeLinkedIn(std::string token, std::string organization_id) {
  auto authed = [token](const RecordedRequest& r) {
    return bearer_of(r) == token && r.header("X-Restli-Protocol-Version") == "2.0.0" &&
           r.header("LinkedIn-Version") == "202401";
  };
  auto invalid = [] {
    return ScriptedResponse::json(401, R"({"serviceErrorCode":65600,"message":"Invalid access token","status":401})");
  };
  route("GET", "/v2/organizations/*", [=](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    if (r.path != "/v2/organizations/" + organization_id) {
      return ScriptedResponse::json(404, R"({"message":"Not Found","status":404})");
    }
    return ScriptedResponse::json(200, json{{"id", std::stoll(organization_id)}, {"localizedName", "Acme"}}.dump());
  });
  const std::string urn = "urn:li:organization:" + organization_id;
  route("GET", "/v2/organizationMessages", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    if (wire::field(r.query, "q") != "organization" || wire::field(r.query, "organization") != urn) {
      return ScriptedResponse::json(400, R"({"message":"Invalid query","status":400})");
    }
    std::lock_guard lock(mu_);
    json list = json::array();
    for (auto it = messages_.rbegin(); it != messages_.rend() && list.size() < 50; ++it) list.push_back(*it);
    return ScriptedResponse::json(200, json{{"elements", list}, {"paging", {{"count", 50}, {"start", 0}}}}.dump());
  });
  route("POST", "/v2/organizationMessages", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("body") || body.value("organization", "") != urn) {
      return ScriptedResponse::json(422, R"({"message":"Unprocessable","status":422})");
    }
    std::string to = body.contains("recipients") && !body["recipients"].empty() ? body["recipients"][0].get<std::string>() : "";
    SentMessage sent{"linkedin", to, body["body"].value("text", ""), "", r};
    unsigned status = 0;
    if (refused(sent.text, status)) return ScriptedResponse::json(status, R"({"message":"Refused","status":403})");
    record_sent(std::move(sent));
    ScriptedResponse created = ScriptedResponse::text(201, "");
    created.headers.emplace_back("x-restli-id", "msg-1");
    return created;
  });
}

std::string FakeLinkedIn::add_message(const std::string& from_urn, const std::string& from_name,
                                      const std::string& text, std::int64_t age_ms) {
  std::lock_guard lock(mu_);
  const auto id = fmt::format("m{}", next_id_++);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  json m = {{"id", id}, {"body", {{"text", text}}}, {"from", from_urn}, {"createdAt", now - age_ms}, {"conversationId", "conv-1"}};
  if (!from_name.empty()) m["fromName"] = from_name;
  messages_.push_back(std::move(m));
  notify();
  return id;
}

}  // namespace kestovan::test
