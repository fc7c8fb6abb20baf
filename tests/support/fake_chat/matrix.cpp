#include <fmt/format.h>

#include "support/fake_chat/rooms.hpp"
#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeMatrix::FakeMatrix(std::string token, std::string user_id) : user_id_(std::move(user_id)) {
  auto authed = [token](const RecordedRequest& r) { return r.header("Authorization") == "Bearer " + token; };
  auto unknown = [] { return ScriptedResponse::json(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid token"})"); };
  route("GET", "/_matrix/client/v3/account/whoami", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unknown();
    return ScriptedResponse::json(200, json{{"user_id", user_id_}}.dump());
  });
  // Batch tokens are positions in the timeline: "s<n>" has seen the first n events.
  route("GET", "/_matrix/client/v3/sync", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unknown();
    auto since = wire::field(r.query, "since");
    const bool initial = wire::field(r.query, "timeout") == "0";
    std::unique_lock lock(mu_);
    std::size_t from = 0;
    if (since && since->starts_with("s")) from = std::stoul(since->substr(1));
    if (since && !initial) long_poll(lock, [&] { return timeline_.size() > from || !invites_.empty(); });
    json rooms{{"join", json::object()}, {"invite", json::object()}};
    if (!initial) {
      for (const auto& room : invites_) rooms["invite"][room] = {{"invite_state", {{"events", json::array()}}}};
      std::map<std::string, json> per_room;
      const std::size_t start = since ? from : 0;
      for (std::size_t i = start; i < timeline_.size(); ++i)
        per_room[timeline_[i].first].push_back(timeline_[i].second);
      for (auto& [room, events] : per_room) {
        if (events.size() > 10) events.erase(events.begin(), events.end() - 10);
        rooms["join"][room] = {{"timeline", {{"events", events}, {"limited", false}}}};
      }
    }
    return ScriptedResponse::json(200,
                                  json{{"next_batch", fmt::format("s{}", timeline_.size())}, {"rooms", rooms}}.dump());
  });
  route("GET", "/_matrix/client/v3/rooms/*", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unknown();
    const std::string prefix = "/_matrix/client/v3/rooms/";
    std::string room = r.path.substr(prefix.size());
    room = room.substr(0, room.find('/'));
    std::lock_guard lock(mu_);
    json joined = json::object();
    for (std::size_t i = 0; i < members_[room]; ++i) joined[fmt::format("@m{}:example.org", i)] = json::object();
    return ScriptedResponse::json(200, json{{"joined", joined}}.dump());
  });
  route("POST", "/_matrix/client/v3/rooms/*", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unknown();
    const std::string prefix = "/_matrix/client/v3/rooms/";
    std::string room = r.path.substr(prefix.size());
    room = room.substr(0, room.find('/'));
    std::lock_guard lock(mu_);
    std::erase(invites_, room);
    members_.try_emplace(room, 3);
    return ScriptedResponse::json(200, json{{"room_id", room}}.dump());
  });
  route("PUT", "/_matrix/client/v3/rooms/*", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unknown();
    const std::string prefix = "/_matrix/client/v3/rooms/";
    std::string rest = r.path.substr(prefix.size());
    std::string room = rest.substr(0, rest.find('/'));
    if (rest.find("/typing/") != std::string::npos) return ScriptedResponse::json(200, "{}");
    auto body = json::parse(r.body, nullptr, false);
    SentMessage sent{"matrix", room, body.value("body", ""), "", r};
    sent.thread = rest.substr(rest.rfind('/') + 1);  // the transaction id
    unsigned status = 0;
    if (refused(sent.text, status)) return ScriptedResponse::json(status, R"({"errcode":"M_FORBIDDEN"})");
    record_sent(std::move(sent));
    return ScriptedResponse::json(200, R"({"event_id":"$sent"})");
  });
}

void FakeMatrix::join_room(const std::string& room, std::size_t members) {
  std::lock_guard lock(mu_);
  members_[room] = members;
}

void FakeMatrix::invite(const std::string& room) {
  {
    std::lock_guard lock(mu_);
    invites_.push_back(room);
  }
  notify();
}

std::string FakeMatrix::add_event(const std::string& room, const std::string& sender, const std::string& body,
                                  std::string type, std::string event_id) {
  {
    std::lock_guard lock(mu_);
    if (event_id.empty()) event_id = fmt::format("$e{}", next_event_++);
    json content = json::object();
    if (!body.empty()) content = {{"msgtype", "m.text"}, {"body", body}};
    timeline_.emplace_back(room,
                           json{{"type", type}, {"sender", sender}, {"event_id", event_id}, {"content", content}});
  }
  notify();
  return event_id;
}

void FakeMatrix::repeat_event(const std::string& room, const std::string& event_id) {
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < timeline_.size(); ++i) {
      if (timeline_[i].first == room && timeline_[i].second["event_id"] == event_id) {
        auto copy = timeline_[i];
        timeline_.push_back(std::move(copy));
        break;
      }
    }
  }
  notify();
}

}  // namespace kestovan::test
