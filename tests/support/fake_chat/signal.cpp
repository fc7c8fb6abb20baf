#include "support/fake_chat/rooms.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeSignal::FakeSignal(std::string number) : number_(std::move(number)) {
  route("GET", "/v1/receive/*", [this](const RecordedRequest& r) {
    if (r.path != "/v1/receive/" + number_) return ScriptedResponse::json(400, R"({"error":"User is not registered"})");
    std::lock_guard lock(mu_);
    json out = std::move(items_);  // received once: the service hands each message out one time
    items_ = json::array();
    return ScriptedResponse::json(200, out.dump());
  });
  route("POST", "/v2/send", [this](const RecordedRequest& r) {
    auto body = json::parse(r.body, nullptr, false);
    std::string to;
    if (body.contains("recipients") && body["recipients"].is_array() && !body["recipients"].empty()) {
      to = body["recipients"][0].get<std::string>();
    }
    SentMessage sent{"signal", to, body.value("message", ""), "", r};
    unsigned status = 0;
    if (refused(sent.text, status) || body.value("number", "") != number_) {
      return ScriptedResponse::json(400, R"({"error":"refused"})");
    }
    record_sent(std::move(sent));
    return ScriptedResponse::json(201, R"({"timestamp":"1767000000000"})");
  });
}

void FakeSignal::add_item(json item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
}

json FakeSignal::text_envelope(const std::string& source, const std::string& text, std::string group_id) {
  json data{{"timestamp", 1767000000123}, {"message", text}};
  if (!group_id.empty()) data["groupInfo"] = {{"groupId", group_id}, {"type", "DELIVER"}};
  return json{{"envelope",
               {{"source", source},
                {"sourceNumber", source},
                {"sourceName", "Ann"},
                {"timestamp", 1767000000123},
                {"dataMessage", data}}},
              {"account", "+15550000000"}};
}

}  // namespace kestovan::test
