#include "support/fake_chat/rooms.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeKeybase::FakeKeybase() {
  route("POST", "/api", [this](const RecordedRequest& r) {
    auto body = json::parse(r.body, nullptr, false);
    const std::string method = body.is_object() ? body.value("method", "") : "";
    if (method == "send") {
      const json& ch = body["params"]["options"]["channel"];
      SentMessage sent{"keybase", ch.value("name", "") + ":" + ch.value("topic_name", ""),
                       body["params"]["options"]["message"].value("body", ""), "", r};
      unsigned status = 0;
      if (refused(sent.text, status)) return ScriptedResponse::json(status, R"({"error":{"message":"refused"}})");
      record_sent(std::move(sent));
      return ScriptedResponse::json(200, R"({"result":{"message":"message sent"}})");
    }
    std::lock_guard lock(mu_);
    if (method == "list") {
      json convs = json::array();
      for (const auto& [key, conv] : convs_) convs.push_back(json{{"id", key}, {"channel", conv.first}});
      return ScriptedResponse::json(200, json{{"result", {{"conversations", convs}}}}.dump());
    }
    const json& channel = body["params"]["options"]["channel"];
    const std::string key = channel.value("name", "") + ":" + channel.value("topic_name", "general");
    if (method == "read") {
      auto it = convs_.find(key);
      json msgs = json::array();
      if (it != convs_.end()) {
        const auto& all = it->second.second;
        for (std::size_t i = all.size(); i > 0 && msgs.size() < 20; --i) msgs.push_back(all[i - 1]);  // newest first
      }
      return ScriptedResponse::json(200, json{{"result", {{"messages", msgs}}}}.dump());
    }
    return ScriptedResponse::json(400, R"({"error":{"message":"unknown method"}})");
  });
}

void FakeKeybase::add_conversation(std::string name, std::string topic, std::string members_type) {
  std::lock_guard lock(mu_);
  json channel{{"name", name}, {"members_type", members_type}};
  if (!topic.empty()) channel["topic_name"] = topic;
  convs_.try_emplace(name + ":" + (topic.empty() ? "general" : topic), channel, json::array());
}

std::int64_t FakeKeybase::add_message(const std::string& name, const std::string& topic, const std::string& sender,
                                      const std::string& body, std::string type) {
  std::lock_guard lock(mu_);
  const auto id = next_id_++;
  json content{{"type", type}};
  if (type == "text") content["text"] = {{"body", body}};
  convs_[name + ":" + topic].second.push_back(
      json{{"msg", {{"id", id}, {"sender", {{"username", sender}, {"device_name", "laptop"}}}, {"content", content}}}});
  return id;
}

}  // namespace kestovan::test
