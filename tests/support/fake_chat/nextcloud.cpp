#include <fmt/format.h>

#include "support/fake_chat/rooms.hpp"
#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

using nlohmann::json;

namespace {
ScriptedResponse ocs(unsigned status, json data) {
  return ScriptedResponse::json(
      status, json{{"ocs", {{"meta", {{"status", "ok"}, {"statuscode", status}}}, {"data", data}}}}.dump());
}
}  // namespace

FakeNextcloud::FakeNextcloud(std::string token, std::string bot_id) {
  auto authed = [token](const RecordedRequest& r) {
    return r.header("Authorization") == "Bearer " + token && r.header("OCS-APIRequest") == "true";
  };
  route("GET", "/ocs/v2.php/cloud/user", [=](const RecordedRequest& r) {
    if (!authed(r)) return ocs(401, json::array());
    return ocs(200, json{{"id", bot_id}, {"displayname", "Kestovan Bot"}});
  });
  route("GET", "/ocs/v2.php/apps/spreed/api/v4/room", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return ocs(401, json::array());
    std::lock_guard lock(mu_);
    json rooms = json::array();
    for (const auto& [t, msgs] : rooms_) rooms.push_back(json{{"token", t}, {"type", 2}});
    return ocs(200, rooms);
  });
  route("GET", "/ocs/v2.php/apps/spreed/api/v4/room/*", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return ocs(401, json::array());
    const std::string prefix = "/ocs/v2.php/apps/spreed/api/v4/room/";
    std::string room = r.path.substr(prefix.size());
    room = room.substr(0, room.find('/'));
    const bool future = wire::field(r.query, "lookIntoFuture") == "1";
    const auto last = std::stoll(wire::field(r.query, "lastKnownMessageId").value_or("0"));
    const auto limit = static_cast<std::size_t>(std::stoul(wire::field(r.query, "limit").value_or("100")));
    std::unique_lock lock(mu_);
    if (fail_left_ > 0) {
      --fail_left_;
      return ocs(fail_status_, json::array());
    }
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return ocs(404, json::array());
    if (!future) {
      json out = json::array();
      const auto& msgs = it->second;
      for (std::size_t i = msgs.size(); i > 0 && out.size() < limit; --i) out.push_back(msgs[i - 1]);
      return ocs(200, out);
    }
    auto newer = [&] {
      for (const auto& m : rooms_[room]) {
        if (m["id"].get<std::int64_t>() > last) return true;
      }
      return false;
    };
    long_poll(lock, newer);
    json out = json::array();
    for (const auto& m : rooms_[room]) {
      if (m["id"].get<std::int64_t>() > last && out.size() < limit) out.push_back(m);
    }
    if (out.empty()) return ScriptedResponse::text(304, "");
    return ocs(200, out);
  });
  route("POST", "/ocs/v2.php/apps/spreed/api/v1/chat/*", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return ocs(401, json::array());
    auto body = json::parse(r.body, nullptr, false);
    SentMessage sent{"nextcloud", r.path.substr(r.path.rfind('/') + 1), body.value("message", ""), "", r};
    unsigned status = 0;
    if (refused(sent.text, status)) return ocs(status, json::array());
    record_sent(std::move(sent));
    return ocs(201, json::object());
  });
}

void FakeNextcloud::add_room(std::string room_token) {
  std::lock_guard lock(mu_);
  rooms_.try_emplace(std::move(room_token), json::array());
}

std::int64_t FakeNextcloud::add_message(const std::string& room, const std::string& actor, const std::string& text,
                                        std::string type) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    rooms_[room].push_back(json{{"id", id},
                                {"token", room},
                                {"actorType", "users"},
                                {"actorId", actor},
                                {"actorDisplayName", actor + " Display"},
                                {"message", text},
                                {"messageType", type},
                                {"referenceId", ""}});
  }
  notify();
  return id;
}

void FakeNextcloud::fail_chat(int n, unsigned status) {
  std::lock_guard lock(mu_);
  fail_left_ = n;
  fail_status_ = status;
}

}  // namespace kestovan::test
