#include <fmt/format.h>

#include "support/fake_chat/rooms.hpp"
#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

using nlohmann::json;

namespace {

std::string rocket_ts_now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace

FakeRocketChat::FakeRocketChat(std::string token, std::string user_id, std::string bot_username) {
  auto authed = [token, user_id](const RecordedRequest& r) {
    return r.header("X-Auth-Token") == token && r.header("X-User-Id") == user_id;
  };
  auto unauthorized = [] {
    return ScriptedResponse::json(401, R"({"status":"error","message":"You must be logged in"})");
  };
  route("GET", "/api/v1/me", [=](const RecordedRequest& r) {
    if (!authed(r)) return unauthorized();
    return ScriptedResponse::json(200, json{{"_id", user_id}, {"username", bot_username}}.dump());
  });
  route("GET", "/api/v1/channels.list.joined", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unauthorized();
    std::lock_guard lock(mu_);
    json channels = json::array();
    for (const auto& [id, msgs] : rooms_) channels.push_back(json{{"_id", id}, {"name", "room-" + id}});
    return ScriptedResponse::json(200, json{{"channels", channels}, {"success", true}}.dump());
  });
  route("GET", "/api/v1/channels.history", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unauthorized();
    auto room = wire::field(r.query, "roomId").value_or("");
    auto oldest = wire::field(r.query, "oldest").value_or("");
    std::lock_guard lock(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return ScriptedResponse::json(400, R"({"success":false,"error":"error-room-not-found"})");
    json out = json::array();
    for (const auto& m : it->second) {
      if (m["ts"].get<std::string>() > oldest) out.push_back(m);
    }
    return ScriptedResponse::json(200, json{{"messages", out}, {"success", true}}.dump());
  });
  route("POST", "/api/v1/chat.sendMessage", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unauthorized();
    auto body = json::parse(r.body, nullptr, false);
    SentMessage sent{"rocketchat", body["message"].value("rid", ""), body["message"].value("msg", ""), "", r};
    unsigned status = 0;
    if (refused(sent.text, status)) return ScriptedResponse::json(status, R"({"success":false,"error":"refused"})");
    record_sent(std::move(sent));
    return ScriptedResponse::json(200, R"({"success":true})");
  });
}

void FakeRocketChat::add_room(std::string room_id) {
  std::lock_guard lock(mu_);
  rooms_.try_emplace(std::move(room_id), json::array());
}

void FakeRocketChat::add_message(const std::string& room, const std::string& username, const std::string& text,
                                 std::string tmid) {
  std::lock_guard lock(mu_);
  json m{{"_id", fmt::format("m{}", next_id_++)},
         {"rid", room},
         {"msg", text},
         {"ts", rocket_ts_now()},
         {"u", {{"_id", "u-" + username}, {"username", username}}}};
  if (!tmid.empty()) m["tmid"] = tmid;
  rooms_[room].push_back(std::move(m));
}

}  // namespace kestovan::test
