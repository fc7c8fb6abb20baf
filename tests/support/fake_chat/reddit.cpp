#include <fmt/format.h>

#include <chrono>

#include "kestovan/base/crypto.hpp"
#include "support/fake_chat/social.hpp"
#include "support/fake_chat/wire_util.hpp"

namespace kestovan::test {

using nlohmann::json;

namespace {
ScriptedResponse reddit_unauthorized() { return ScriptedResponse::json(401, R"({"message": "Unauthorized", "error": 401})"); }
}  // namespace

FakeReddit::FakeReddit(std::string client_id, std::string client_secret, std::string username, std::string password)
    : username_(std::move(username)) {
  const std::string basic = "Basic " + base::base64_encode(client_id + ":" + client_secret);
  route("POST", "/api/v1/access_token", [=, this](const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    ++token_requests_;
    if (r.header("Authorization") != basic) return reddit_unauthorized();
    if (wire::field(r.body, "grant_type") != "password" || wire::field(r.body, "username") != username_ ||
        wire::field(r.body, "password") != password) {
      return ScriptedResponse::json(200, R"({"error": "invalid_grant"})");
    }
    const auto token = fmt::format("rtok-{}", token_requests_);
    tokens_.insert(token);
    json answer = {{"access_token", token}, {"token_type", "bearer"}, {"scope", "*"}};
    if (lifetime_) answer["expires_in"] = *lifetime_;
    return ScriptedResponse::json(200, answer.dump());
  });
  auto authed = [this](const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    return tokens_.contains(bearer_of(r));
  };
  route("GET", "/api/v1/me", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return reddit_unauthorized();
    return ScriptedResponse::json(200, json{{"name", username_}, {"id", "k1"}, {"link_karma", 1}}.dump());
  });
  route("GET", "/r/*", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return reddit_unauthorized();
    const std::string rest = r.path.substr(3);
    const auto slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != "/comments") return ScriptedResponse::json(404, "{}");
    std::lock_guard lock(mu_);
    json children = json::array();
    const auto& list = subreddits_[rest.substr(0, slash)];
    for (auto it = list.rbegin(); it != list.rend() && children.size() < 25; ++it) children.push_back(*it);
    return ScriptedResponse::json(
        200, json{{"kind", "Listing"}, {"data", {{"after", nullptr}, {"dist", children.size()}, {"children", children}}}}
                 .dump());
  });
  route("POST", "/api/comment", [=, this](const RecordedRequest& r) {
    if (!authed(r)) return reddit_unauthorized();
    SentMessage sent{"reddit", wire::field(r.body, "thing_id").value_or(""), wire::field(r.body, "text").value_or(""),
                     "", r};
    unsigned status = 0;
    if (refused(sent.text, status)) {
      // Reddit refuses a comment inside a 200 answer.
      return ScriptedResponse::json(
          200, R"({"json": {"errors": [["RATELIMIT", "you are doing that too much. try again in 1 minute.", "ratelimit"]]}})");
    }
    record_sent(std::move(sent));
    return ScriptedResponse::json(200, R"({"json": {"errors": [], "data": {"things": [{"kind": "t1", "data": {"id": "r1", "name": "t1_r1"}}]}}})");
  });
}

std::string FakeReddit::add_comment(const std::string& subreddit, const std::string& author, const std::string& body,
                                    double age_s) {
  std::lock_guard lock(mu_);
  const auto id = fmt::format("c{}", next_id_++);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - age_s;
  subreddits_[subreddit].push_back(json{{"kind", "t1"},
                                        {"data",
                                         {{"id", id},
                                          {"name", "t1_" + id},
                                          {"author", author},
                                          {"body", body},
                                          {"subreddit", subreddit},
                                          {"link_id", "t3_post1"},
                                          {"parent_id", "t3_post1"},
                                          {"permalink", "/r/" + subreddit + "/comments/post1/x/" + id + "/"},
                                          {"created_utc", now}}}});
  notify();
  return "t1_" + id;
}

void FakeReddit::set_token_lifetime(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(mu_);
  lifetime_ = seconds;
}

std::size_t FakeReddit::token_requests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

}  // namespace kestovan::test
