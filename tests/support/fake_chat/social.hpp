// The social and forum platforms of the fake chat platform: Reddit (OAuth2 API), Bluesky (XRPC),
// Mastodon (REST and the user stream), Discourse, Gitter (REST and the streaming API) and
// LinkedIn (REST v2), each in its own wire format. Inbound items are injected with `add_*`;
// what the bot posts is recorded as sent. Streamed answers wait a moment for news, then end,
// so a client that reads on reconnects as it would after a dropped stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_chat/rooms.hpp"

namespace kestovan::test {

// "Bearer x" -> "x"; empty when the header is absent or of another scheme.
std::string bearer_of(const RecordedRequest& r);
// RFC 3339 UTC with milliseconds, `ago_ms` before now.
std::string utc_stamp_ago(std::int64_t ago_ms = 0);

class FakeReddit : public PollingFake {
 public:
  FakeReddit(std::string client_id, std::string client_secret, std::string username, std::string password);
  ~FakeReddit() { shutdown(); }
  // A comment in `subreddit`, `age_s` seconds old; its fullname ("t1_<id>").
  std::string add_comment(const std::string& subreddit, const std::string& author, const std::string& body,
                          double age_s = 0);
  // The lifetime the next tokens carry; absent leaves "expires_in" out.
  void set_token_lifetime(std::optional<std::int64_t> seconds);
  std::size_t token_requests() const;

 private:
  std::string username_;
  std::map<std::string, std::vector<nlohmann::json>> subreddits_;  // newest last
  std::optional<std::int64_t> lifetime_ = 86400;
  std::set<std::string> tokens_;
  std::size_t token_requests_ = 0;
  int next_id_ = 1;
};

class FakeBluesky : public PollingFake {
 public:
  FakeBluesky(std::string identifier, std::string password, std::string did = "did:plc:kbot");
  ~FakeBluesky() { shutdown(); }
  // A notification indexed `age_ms` ago; its uri.
  std::string add_notification(const std::string& reason, const std::string& author_did, const std::string& text,
                               std::int64_t age_ms = 0);
  // Every access token issued so far stops being accepted.
  void expire_access_tokens();
  // Access and refresh tokens alike stop being accepted: only a new login helps.
  void revoke_sessions();
  std::size_t logins() const;
  std::size_t refreshes() const;

 private:
  std::string did_;
  std::vector<nlohmann::json> notifications_;  // oldest first
  std::set<std::string> access_;
  std::string refresh_;
  std::size_t logins_ = 0;
  std::size_t refreshes_ = 0;
  int next_ = 1;
};

class FakeMastodon : public PollingFake {
 public:
  explicit FakeMastodon(std::string token, std::string own_id = "1", std::string username = "kbot");
  ~FakeMastodon() { shutdown(); }
  // A mention notification by `account_id` with the status HTML; the status id.
  std::string add_mention(const std::string& account_id, const std::string& html,
                          std::optional<std::string> in_reply_to = std::nullopt, std::int64_t age_ms = 0);
  // A notification of another type ("favourite", "follow").
  void add_notification(const std::string& type, const std::string& account_id);
  // The user stream answers `status` from now on; 0 serves it again.
  void refuse_stream(unsigned status);
  std::size_t stream_requests() const;

 private:
  void push(nlohmann::json n);
  std::string own_id_;
  std::vector<nlohmann::json> notifications_;  // oldest first
  std::vector<nlohmann::json> stream_pending_;
  unsigned stream_refusal_ = 0;
  std::size_t stream_requests_ = 0;
  int next_id_ = 100;
};

class FakeDiscourse : public PollingFake {
 public:
  FakeDiscourse(std::string api_key, std::string api_username = "system", std::string own = "kbot");
  ~FakeDiscourse() { shutdown(); }
  // A post in topic `topic_id` of category `category`; its id.
  std::uint64_t add_post(std::uint64_t topic_id, const std::string& username, const std::string& raw,
                         const std::string& category = "support");

 private:
  std::vector<nlohmann::json> posts_;  // oldest first
  std::uint64_t next_id_ = 40;
};

class FakeGitter : public PollingFake {
 public:
  FakeGitter(std::string token, std::string own = "kbot");
  ~FakeGitter() { shutdown(); }
  void add_room(const std::string& room_id, const std::string& name);
  // A message of `room_id` for the room's open streams; its id.
  std::string add_message(const std::string& room_id, const std::string& username, const std::string& text,
                          std::optional<std::string> display_name = std::nullopt);
  // The next stream answer of the room carries these chunks as they are, one HTTP chunk each.
  void add_raw_chunks(const std::string& room_id, const std::vector<std::string>& chunks);

 private:
  std::map<std::string, std::string> rooms_;                // id -> name
  std::map<std::string, std::vector<std::string>> lines_;  // room -> lines not yet streamed
  int next_id_ = 1;
};

class FakeLinkedIn : public PollingFake {
 public:
  FakeLinkedIn(std::string token, std::string organization_id = "12345");
  ~FakeLinkedIn() { shutdown(); }
  // A message of the organization's inbox created `age_ms` ago; its id.
  std::string add_message(const std::string& from_urn, const std::string& from_name, const std::string& text,
                          std::int64_t age_ms = 0);

 private:
  std::vector<nlohmann::json> messages_;
  int next_id_ = 1;
};

}  // namespace kestovan::test
