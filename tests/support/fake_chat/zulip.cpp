#include <fmt/format.h>

#include "kestovan/base/crypto.hpp"
#include "support/fake_chat/rooms.hpp"
#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeZulip::FakeZulip(std::string bot_email, std::string api_key) {
  const std::string expected = "Basic " + base::base64_encode(bot_email + ":" + api_key);
  auto authed = [expected](const RecordedRequest& r) { return r.header("Authorization") == expected; };
  auto unauthorized = [] {
    return ScriptedResponse::json(401, R"({"result":"error","msg":"Invalid API key","code":"INVALID_API_KEY"})");
  };
  route("GET", "/api/v1/users/me", [=](const RecordedRequest& r) {
    if (!authed(r)) return unauthorized();
    return ScriptedResponse::json(
        200, json{{"result", "success"}, {"full_name", "Kestovan Bot"}, {"email", bot_email}}.dump());
  });
  route("POST", "/api/v1/register", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unauthorized();
    std::lock_guard lock(mu_);
    ++registrations_;
    notify();
    return ScriptedResponse::json(200, json{{"result", "success"},
                                            {"queue_id", fmt::format("q{}", queue_generation_)},
                                            {"last_event_id", next_event_ - 1}}
                                           .dump());
  });
  route("GET", "/api/v1/events", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unauthorized();
    const auto queue = wire::field(r.query, "queue_id").value_or("");
    const auto last = std::stoll(wire::field(r.query, "last_event_id").value_or("-1"));
    std::unique_lock lock(mu_);
    if (queue != fmt::format("q{}", queue_generation_)) {
      return ScriptedResponse::json(
          400,
          json{{"result", "error"}, {"msg", "Bad event queue id: " + queue}, {"code", "BAD_EVENT_QUEUE_ID"}}.dump());
    }
    long_poll(lock, [&] { return next_event_ - 1 > last; });
    json out = json::array();
    for (const auto& ev : events_) {
      if (ev.at("id").get<std::int64_t>() > last) out.push_back(ev);
    }
    if (out.empty()) out.push_back(json{{"type", "heartbeat"}, {"id", next_event_++}});
    return ScriptedResponse::json(200, json{{"result", "success"}, {"events", out}}.dump());
  });
  route("POST", "/api/v1/messages", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return unauthorized();
    SentMessage sent{"zulip", wire::field(r.body, "to").value_or(""), wire::field(r.body, "content").value_or(""),
                     wire::field(r.body, "topic").value_or(""), r};
    unsigned status = 0;
    if (refused(sent.text, status)) return ScriptedResponse::json(status, R"({"result":"error","msg":"refused"})");
    record_sent(std::move(sent));
    return ScriptedResponse::json(200, R"({"result":"success","id":1})");
  });
}

void FakeZulip::add_message(json message) {
  {
    std::lock_guard lock(mu_);
    if (!message.contains("id")) message["id"] = next_message_++;
    events_.push_back(json{{"type", "message"}, {"id", next_event_++}, {"message", std::move(message)}});
  }
  notify();
}

json FakeZulip::stream_message(const std::string& stream, const std::string& sender_email, const std::string& text,
                               const std::string& topic) {
  return json{{"type", "stream"},
              {"display_recipient", stream},
              {"sender_email", sender_email},
              {"sender_full_name", "Ann Lee"},
              {"sender_id", 31},
              {"subject", topic},
              {"content", text}};
}

void FakeZulip::expire_queues() {
  std::lock_guard lock(mu_);
  ++queue_generation_;
}

bool FakeZulip::wait_for_registrations(std::size_t n, std::chrono::milliseconds timeout) {
  return wait_until([&] { return registrations_ >= n; }, timeout);
}

std::size_t FakeZulip::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

}  // namespace kestovan::test
