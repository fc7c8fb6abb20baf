#include <fmt/format.h>

#include "support/fake_chat/social.hpp"
#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeBluesky::FakeBluesky(std::string identifier, std::string password, std::string did) : did_(std::move(did)) {
  auto issue = [this] {
    const int n = next_++;
    access_.insert(fmt::format("acc-{}", n));
    refresh_ = fmt::format("ref-{}", n);
    return json{{"accessJwt", fmt::format("acc-{}", n)},
                {"refreshJwt", refresh_},
                {"handle", "kbot.bsky.social"},
                {"did", did_},
                {"active", true}};
  };
  route("POST", "/xrpc/com.atproto.server.createSession", [=, this](const RecordedRequest& r) {
    auto body = json::parse(r.body, nullptr, false);
    std::lock_guard lock(mu_);
    ++logins_;
    if (!body.is_object() || body.value("identifier", "") != identifier || body.value("password", "") != password) {
      return ScriptedResponse::json(401,
                                    R"({"error":"AuthenticationRequired","message":"Invalid identifier or password"})");
    }
    return ScriptedResponse::json(200, issue().dump());
  });
  route("POST", "/xrpc/com.atproto.server.refreshSession", [=, this](const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    ++refreshes_;
    if (refresh_.empty() || bearer_of(r) != refresh_) {
      return ScriptedResponse::json(400, R"({"error":"ExpiredToken","message":"Token has expired"})");
    }
    return ScriptedResponse::json(200, issue().dump());
  });
  auto authed = [this](const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    return access_.contains(bearer_of(r));
  };
  auto invalid = [] { return ScriptedResponse::json(401, R"({"error":"InvalidToken","message":"Bad token"})"); };
  route("GET", "/xrpc/app.bsky.notification.listNotifications", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    std::lock_guard lock(mu_);
    json list = json::array();
    for (auto it = notifications_.rbegin(); it != notifications_.rend() && list.size() < 25; ++it) list.push_back(*it);
    return ScriptedResponse::json(200, json{{"notifications", list}, {"cursor", "c1"}, {"priority", false}}.dump());
  });
  route("POST", "/xrpc/app.bsky.notification.updateSeen", [=](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    return ScriptedResponse::text(200, "");
  });
  route("POST", "/xrpc/com.atproto.repo.createRecord", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("record")) {
      return ScriptedResponse::json(400, R"({"error":"InvalidRequest","message":"Input must have the property \"record\""})");
    }
    SentMessage sent{"bluesky", body.value("repo", ""), body["record"].value("text", ""), "", r};
    unsigned status = 0;
    if (refused(sent.text, status)) {
      return ScriptedResponse::json(status, R"({"error":"InvalidRequest","message":"Record/text must not be longer than 300 graphemes"})");
    }
    record_sent(std::move(sent));
    return ScriptedResponse::json(200, json{{"uri", "at://" + did_ + "/app.bsky.feed.post/3kabc"}, {"cid", "bafyrei1"}}.dump());
  });
}

std::string FakeBluesky::add_notification(const std::string& reason, const std::string& author_did,
                                          const std::string& text, std::int64_t age_ms) {
  std::lock_guard lock(mu_);
  const int n = next_++;
  const auto uri = fmt::format("at://{}/app.bsky.feed.post/p{}", author_did, n);
  notifications_.push_back(json{{"uri", uri},
                                {"cid", fmt::format("bafy{}", n)},
                                {"author",
                                 {{"did", author_did},
                                  {"handle", "ann.bsky.social"},
                                  {"displayName", "Ann Lee"},
                                  {"labels", json::array()}}},
                                {"reason", reason},
                                {"record", {{"$type", "app.bsky.feed.post"}, {"text", text}, {"createdAt", utc_stamp_ago(age_ms)}}},
                                {"isRead", false},
                                {"indexedAt", utc_stamp_ago(age_ms)},
                                {"labels", json::array()}});
  notify();
  return uri;
}

void FakeBluesky::expire_access_tokens() {
  std::lock_guard lock(mu_);
  access_.clear();
}

void FakeBluesky::revoke_sessions() {
  std::lock_guard lock(mu_);
  access_.clear();
  refresh_.clear();
}

std::size_t FakeBluesky::logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

std::size_t FakeBluesky::refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

}  // namespace kestovan::test
