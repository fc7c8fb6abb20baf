#include "support/fake_chat/social.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeDiscourse::FakeDiscourse(std::string api_key, std::string api_username, std::string own) {
  auto authed = [=](const RecordedRequest& r) {
    return r.header("Api-Key") == api_key && r.header("Api-Username") == api_username;
  };
  auto invalid = [] {
    return ScriptedResponse::json(
        403,
        R"({"errors":["You are not permitted to view the requested resource. The API username or key is invalid."],"error_type":"invalid_access"})");
  };
  route("GET", "/session/current.json", [=](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    return ScriptedResponse::json(200, json{{"current_user", {{"id", 1}, {"username", own}, {"admin", true}}}}.dump());
  });
  route("GET", "/posts.json", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    std::lock_guard lock(mu_);
    json list = json::array();
    for (auto it = posts_.rbegin(); it != posts_.rend() && list.size() < 50; ++it) list.push_back(*it);
    return ScriptedResponse::json(200, json{{"latest_posts", list}}.dump());
  });
  route("POST", "/posts.json", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("topic_id")) {
      return ScriptedResponse::json(422, R"({"action":"create_post","errors":["Title can't be blank"]})");
    }
    SentMessage sent{"discourse", body["topic_id"].dump(), body.value("raw", ""), "", r};
    unsigned status = 0;
    if (refused(sent.text, status)) {
      return ScriptedResponse::json(422, R"({"action":"create_post","errors":["Body is too similar to what you recently posted"]})");
    }
    record_sent(std::move(sent));
    return ScriptedResponse::json(200, json{{"id", 999}, {"topic_id", body["topic_id"]}}.dump());
  });
}

std::uint64_t FakeDiscourse::add_post(std::uint64_t topic_id, const std::string& username, const std::string& raw,
                                      const std::string& category) {
  std::lock_guard lock(mu_);
  const auto id = next_id_++;
  json post = {{"id", id},
               {"username", username},
               {"display_username", username == "ann" ? "Ann Lee" : username},
               {"raw", raw},
               {"cooked", "<p>" + raw + "</p>"},
               {"post_number", 3},
               {"topic_id", topic_id},
               {"topic_slug", "printer-trouble"},
               {"created_at", utc_stamp_ago()}};
  if (!category.empty()) post["category_slug"] = category;
  posts_.push_back(std::move(post));
  notify();
  return id;
}

}  // namespace kestovan::test
