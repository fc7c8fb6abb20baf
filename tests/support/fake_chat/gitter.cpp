#include <fmt/format.h>

#include "support/fake_chat/social.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeGitter::FakeGitter(std::string token, std::string own) {
  auto authed = [token](const RecordedRequest& r) { return bearer_of(r) == token; };
  auto invalid = [] { return ScriptedResponse::json(401, R"({"error":"Unauthorized"})"); };
  route("GET", "/v1/user", [=](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    return ScriptedResponse::json(200, json::array({{{"id", "u-bot"}, {"username", own}, {"displayName", "K Bot"}}}).dump());
  });
  route("GET", "/v1/rooms/*", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    std::string rest = r.path.substr(10);
    const bool stream = rest.ends_with("/chatMessages");
    if (stream) rest.resize(rest.size() - 13);
    std::unique_lock lock(mu_);
    if (!rooms_.contains(rest)) return ScriptedResponse::json(404, R"({"error":"Not Found"})");
    if (!stream) return ScriptedResponse::json(200, json{{"id", rest}, {"name", rooms_[rest]}}.dump());
    long_poll(lock, [&] { return !lines_[rest].empty(); });
    std::vector<std::string> chunks = {" \n"};
    for (auto& line : lines_[rest]) chunks.push_back(std::move(line));
    lines_[rest].clear();
    ScriptedResponse answer;
    answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    answer.chunks = std::move(chunks);
    return answer;
  });
  route("POST", "/v1/rooms/*", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    std::string room = r.path.substr(10);
    if (!room.ends_with("/chatMessages")) return ScriptedResponse::json(404, R"({"error":"Not Found"})");
    room.resize(room.size() - 13);
    auto body = json::parse(r.body, nullptr, false);
    SentMessage sent{"gitter", room, body.is_object() ? body.value("text", "") : "", "", r};
    unsigned status = 0;
    if (refused(sent.text, status)) return ScriptedResponse::json(status, R"({"error":"Forbidden"})");
    record_sent(std::move(sent));
    return ScriptedResponse::json(200, json{{"id", "sent-1"}, {"text", body.value("text", "")}}.dump());
  });
}

void FakeGitter::add_room(const std::string& room_id, const std::string& name) {
  std::lock_guard lock(mu_);
  rooms_[room_id] = name;
}

std::string FakeGitter::add_message(const std::string& room_id, const std::string& username, const std::string& text,
                                    std::optional<std::string> display_name) {
  std::lock_guard lock(mu_);
  const auto id = fmt::format("5f{}", next_id_++);
  json from = {{"id", "u-" + username}, {"username", username}, {"url", "/" + username}};
  if (display_name) from["displayName"] = *display_name;
  lines_[room_id].push_back(json{{"id", id},
                                 {"text", text},
                                 {"html", text},
                                 {"sent", utc_stamp_ago()},
                                 {"fromUser", from},
                                 {"unread", true},
                                 {"readBy", 0}}
                                .dump() +
                            "\n");
  notify();
  return id;
}

void FakeGitter::add_raw_chunks(const std::string& room_id, const std::vector<std::string>& chunks) {
  std::lock_guard lock(mu_);
  for (const auto& c : chunks) lines_[room_id].push_back(c);
  notify();
}

}  // namespace kestovan::test
