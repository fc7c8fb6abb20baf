#include "support/fake_chat/rooms.hpp"
#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeTwist::FakeTwist(std::string token, std::int64_t bot_id) {
  auto authed = [token](const RecordedRequest& r) { return r.header("Authorization") == "Bearer " + token; };
  auto refusedAuth = [] { return ScriptedResponse::json(401, R"({"error_code":200,"error_string":"Invalid token"})"); };
  route("GET", "/api/v3/users/get_session_user", [=](const RecordedRequest& r) {
    if (!authed(r)) return refusedAuth();
    return ScriptedResponse::json(200, json{{"id", bot_id}, {"name", "Kestovan Bot"}}.dump());
  });
  route("GET", "/api/v3/channels/get", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return refusedAuth();
    std::lock_guard lock(mu_);
    json out = json::array();
    for (const auto& [id, threads] : channels_) out.push_back(json{{"id", id}, {"name", "c"}});
    return ScriptedResponse::json(200, out.dump());
  });
  route("GET", "/api/v3/threads/get", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return refusedAuth();
    const auto channel = std::stoll(wire::field(r.query, "channel_id").value_or("0"));
    std::lock_guard lock(mu_);
    json out = json::array();
    for (auto t : channels_[channel]) out.push_back(json{{"id", t}, {"channel_id", channel}});
    return ScriptedResponse::json(200, out.dump());
  });
  route("GET", "/api/v3/comments/get", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return refusedAuth();
    const auto thread = std::stoll(wire::field(r.query, "thread_id").value_or("0"));
    const auto limit = static_cast<std::size_t>(std::stoul(wire::field(r.query, "limit").value_or("20")));
    std::lock_guard lock(mu_);
    const auto& all = threads_[thread];
    json out = json::array();
    for (std::size_t i = all.size() > limit ? all.size() - limit : 0; i < all.size(); ++i) out.push_back(all[i]);
    return ScriptedResponse::json(200, out.dump());
  });
  route("POST", "/api/v3/comments/add", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return refusedAuth();
    auto body = json::parse(r.body, nullptr, false);
    SentMessage sent{"twist", std::to_string(body.value("thread_id", std::int64_t{0})), body.value("content", ""), "",
                     r};
    sent.thread = sent.chat;
    unsigned status = 0;
    if (refused(sent.text, status)) return ScriptedResponse::json(status, R"({"error_string":"refused"})");
    record_sent(std::move(sent));
    return ScriptedResponse::json(200, R"({"id":1})");
  });
}

void FakeTwist::add_thread(std::int64_t channel, std::int64_t thread) {
  std::lock_guard lock(mu_);
  channels_[channel].push_back(thread);
  threads_.try_emplace(thread, json::array());
}

std::int64_t FakeTwist::add_comment(std::int64_t thread, std::int64_t creator, const std::string& text) {
  std::lock_guard lock(mu_);
  const auto id = next_id_++;
  threads_[thread].push_back(json{{"id", id},
                                  {"thread_id", thread},
                                  {"creator", creator},
                                  {"creator_name", "Person " + std::to_string(creator)},
                                  {"content", text}});
  return id;
}

}  // namespace kestovan::test
