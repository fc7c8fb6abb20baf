// The room-polling platforms of the fake chat platform: Rocket.Chat (REST v1), Nextcloud Talk
// (OCS v4), Twist (REST v3), Keybase (the local chat API), Signal (signal-cli REST), Matrix
// (client-server v3) and Zulip (REST v1), each in its own wire format. Messages are injected
// with `add_*`; what the bot posts is recorded as sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_chat/platform.hpp"

namespace kestovan::test {

// Shared by the profiles below: the refusal hook of the send route.
class PollingFake : public FakeChatPlatform {
 public:
  PollingFake();
  ~PollingFake();
  // Refuses (with `status`) sends for which `refuse(text)` is true.
  void set_refusal(std::function<bool(const std::string& text)> refuse, unsigned status = 403);

 protected:
  // Registers a route whose handler never runs once `shutdown` has begun.
  void route(std::string method, std::string path, RequestHandler handler);
  // Ends long polls, refuses new requests and waits for running handlers: each profile calls
  // it first in its destructor, before its own state goes.
  void shutdown();
  // True when the send of `text` is to be refused; the status to use in `status`.
  bool refused(const std::string& text, unsigned& status) const;
  // Waits up to the long-poll time for `ready` (checked under the lock) or closing.
  void long_poll(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  void notify() { cv_.notify_all(); }
  // Blocks until `ready` (checked under the lock, after every notify) or the time passed.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);
  mutable std::mutex mu_;

 private:
  std::condition_variable cv_;
  std::function<bool(const std::string&)> refuse_;
  unsigned refuse_status_ = 403;
  bool closing_ = false;
  int active_ = 0;
};

class FakeRocketChat : public PollingFake {
 public:
  FakeRocketChat(std::string token, std::string user_id, std::string bot_username = "kbot");
  ~FakeRocketChat() { shutdown(); }
  void add_room(std::string room_id);
  // A message whose "ts" is now; `tmid` makes it a thread reply.
  void add_message(const std::string& room, const std::string& username, const std::string& text,
                   std::string tmid = {});

 private:
  std::map<std::string, nlohmann::json> rooms_;  // id -> messages, oldest first
  int next_id_ = 1;
};

class FakeNextcloud : public PollingFake {
 public:
  FakeNextcloud(std::string token, std::string bot_id = "kbot");
  ~FakeNextcloud() { shutdown(); }
  void add_room(std::string room_token);
  std::int64_t add_message(const std::string& room, const std::string& actor, const std::string& text,
                           std::string type = "comment");
  // The next `n` chat requests are answered with `status` (e.g. 502).
  void fail_chat(int n, unsigned status);

 private:
  std::map<std::string, nlohmann::json> rooms_;
  std::int64_t next_id_ = 10;
  int fail_left_ = 0;
  unsigned fail_status_ = 502;
};

class FakeTwist : public PollingFake {
 public:
  FakeTwist(std::string token, std::int64_t bot_id = 7);
  ~FakeTwist() { shutdown(); }
  void add_thread(std::int64_t channel, std::int64_t thread);
  std::int64_t add_comment(std::int64_t thread, std::int64_t creator, const std::string& text);

 private:
  std::map<std::int64_t, std::vector<std::int64_t>> channels_;
  std::map<std::int64_t, nlohmann::json> threads_;
  std::int64_t next_id_ = 500;
};

class FakeKeybase : public PollingFake {
 public:
  FakeKeybase();
  ~FakeKeybase() { shutdown(); }
  void add_conversation(std::string name, std::string topic, std::string members_type = "team");
  std::int64_t add_message(const std::string& name, const std::string& topic, const std::string& sender,
                           const std::string& body, std::string type = "text");

 private:
  std::map<std::string, std::pair<nlohmann::json, nlohmann::json>> convs_;  // key -> (channel, messages)
  std::int64_t next_id_ = 1;
};

class FakeSignal : public PollingFake {
 public:
  explicit FakeSignal(std::string number);
  ~FakeSignal() { shutdown(); }
  // Queues one received item (an object with "envelope") for the next receive request.
  void add_item(nlohmann::json item);
  static nlohmann::json text_envelope(const std::string& source, const std::string& text, std::string group_id = {});

 private:
  std::string number_;
  nlohmann::json items_ = nlohmann::json::array();
};

class FakeMatrix : public PollingFake {
 public:
  FakeMatrix(std::string token, std::string user_id = "@kbot:example.org");
  ~FakeMatrix() { shutdown(); }
  void join_room(const std::string& room, std::size_t members = 5);
  void invite(const std::string& room);
  // Appends a timeline event; its id is returned ("$e<n>" unless given).
  std::string add_event(const std::string& room, const std::string& sender, const std::string& body,
                        std::string type = "m.room.message", std::string event_id = {});
  // The next sync delivers the event `event_id` of `room` once more.
  void repeat_event(const std::string& room, const std::string& event_id);

 private:
  std::string user_id_;
  std::map<std::string, std::size_t> members_;
  std::vector<std::string> invites_;
  std::vector<std::pair<std::string, nlohmann::json>> timeline_;  // (room, event), in order
  int next_event_ = 1;
};

class FakeZulip : public PollingFake {
 public:
  FakeZulip(std::string bot_email, std::string api_key);
  ~FakeZulip() { shutdown(); }
  // A message event around `message` (its "id" assigned when absent).
  void add_message(nlohmann::json message);
  static nlohmann::json stream_message(const std::string& stream, const std::string& sender_email,
                                       const std::string& text, const std::string& topic = "general");
  // Forgets every queue: the next events request gets BAD_EVENT_QUEUE_ID.
  void expire_queues();
  std::size_t registrations() const;
  // Blocks until the adapter registered `n` queues in all, or the time passed.
  bool wait_for_registrations(std::size_t n, std::chrono::milliseconds timeout);

 private:
  std::vector<nlohmann::json> events_;
  std::int64_t next_event_ = 0;
  std::int64_t next_message_ = 1000;
  int queue_generation_ = 0;
  std::size_t registrations_ = 0;
};

}  // namespace kestovan::test
