#include <fmt/format.h>

#include "support/fake_chat/social.hpp"
#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

using nlohmann::json;

namespace {

json mastodon_account(const std::string& id, const std::string& username) {
  return json{{"id", id},
              {"username", username},
              {"acct", username + "@elsewhere.social"},
              {"display_name", username == "kbot" ? "K Bot" : "Ann Lee"},
              {"bot", false}};
}

}  // namespace

FakeMastodon::FakeMastodon(std::string token, std::string own_id, std::string username) : own_id_(std::move(own_id)) {
  auto authed = [token](const RecordedRequest& r) { return bearer_of(r) == token; };
  auto invalid = [] { return ScriptedResponse::json(401, R"({"error":"The access token is invalid"})"); };
  route("GET", "/api/v1/accounts/verify_credentials", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    auto me = mastodon_account(own_id_, username);
    me["acct"] = username;
    return ScriptedResponse::json(200, me.dump());
  });
  route("GET", "/api/v1/streaming/user", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    std::unique_lock lock(mu_);
    ++stream_requests_;
    if (stream_refusal_ != 0) return ScriptedResponse::json(stream_refusal_, R"({"error":"Not found"})");
    long_poll(lock, [&] { return !stream_pending_.empty(); });
    std::vector<std::string> chunks = {":)\n"};
    for (const auto& n : stream_pending_) chunks.push_back("event: notification\ndata: " + n.dump() + "\n\n");
    stream_pending_.clear();
    chunks.push_back(":thump\n");
    return ScriptedResponse::sse(std::move(chunks));
  });
  route("GET", "/api/v1/notifications", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    const auto since = wire::field(r.query, "since_id");
    const bool mentions_only = wire::field(r.query, "types[]") == "mention";
    std::lock_guard lock(mu_);
    json list = json::array();
    for (auto it = notifications_.rbegin(); it != notifications_.rend() && list.size() < 30; ++it) {
      if (since && std::stoll(it->at("id").get<std::string>()) <= std::stoll(*since)) continue;
      if (mentions_only && it->at("type") != "mention") continue;
      list.push_back(*it);
    }
    return ScriptedResponse::json(200, list.dump());
  });
  route("POST", "/api/v1/statuses", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return invalid();
    SentMessage sent{"mastodon", wire::field(r.body, "visibility").value_or(""),
                     wire::field(r.body, "status").value_or(""), wire::field(r.body, "in_reply_to_id").value_or(""), r};
    unsigned status = 0;
    if (refused(sent.text, status)) {
      return ScriptedResponse::json(422, R"({"error":"Validation failed: Text character limit of 500 exceeded"})");
    }
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = std::to_string(next_id_++);
    }
    record_sent(std::move(sent));
    return ScriptedResponse::json(200, json{{"id", id}, {"visibility", "unlisted"}, {"content", "<p>ok</p>"}}.dump());
  });
}

void FakeMastodon::push(json n) {
  notifications_.push_back(n);
  stream_pending_.push_back(std::move(n));
  notify();
}

std::string FakeMastodon::add_mention(const std::string& account_id, const std::string& html,
                                      std::optional<std::string> in_reply_to, std::int64_t age_ms) {
  std::lock_guard lock(mu_);
  const auto status_id = std::to_string(next_id_++);
  json status = {{"id", status_id},
                 {"created_at", utc_stamp_ago(age_ms)},
                 {"content", html},
                 {"visibility", "public"},
                 {"in_reply_to_id", in_reply_to ? json(*in_reply_to) : json(nullptr)},
                 {"account", mastodon_account(account_id, account_id == own_id_ ? "kbot" : "ann")}};
  push(json{{"id", std::to_string(next_id_++)},
            {"type", "mention"},
            {"created_at", utc_stamp_ago(age_ms)},
            {"account", mastodon_account(account_id, account_id == own_id_ ? "kbot" : "ann")},
            {"status", status}});
  return status_id;
}

void FakeMastodon::add_notification(const std::string& type, const std::string& account_id) {
  std::lock_guard lock(mu_);
  push(json{{"id", std::to_string(next_id_++)},
            {"type", type},
            {"created_at", utc_stamp_ago()},
            {"account", mastodon_account(account_id, "ann")},
            {"status", {{"id", "9"}, {"content", "<p>liked</p>"}}}});
}

void FakeMastodon::refuse_stream(unsigned status) {
  std::lock_guard lock(mu_);
  stream_refusal_ = status;
}

std::size_t FakeMastodon::stream_requests() const {
  std::lock_guard lock(mu_);
  return stream_requests_;
}

}  // namespace kestovan::test
