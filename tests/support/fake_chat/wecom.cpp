#include "support/fake_chat/wecom.hpp"

#include <nlohmann/json.hpp>

namespace kestovan::test {

FakeWeCom::FakeWeCom(std::string corp_id, std::string secret) {
  platform_.server().handle(
      "GET", "/cgi-bin/gettoken", [this, q = "corpid=" + corp_id + "&corpsecret=" + secret](const RecordedRequest& r) {
        if (r.query != q) return ScriptedResponse::json(200, R"({"errcode":40001,"errmsg":"invalid credential"})");
        const auto n = ++token_requests_;
        nlohmann::json reply = {{"errcode", 0}, {"errmsg", "ok"}, {"access_token", "tok-" + std::to_string(n)}};
        ScriptedResponse answer;
        {
          std::lock_guard lock(mu_);
          if (lifetime_) reply["expires_in"] = *lifetime_;
          answer = ScriptedResponse::json(200, reply.dump());
          answer.hold = gate_;
        }
        return answer;
      });
  platform_.server().handle("POST", "/cgi-bin/message/send", [this](const RecordedRequest& r) {
    if (!r.query.starts_with("access_token=tok-"))
      return ScriptedResponse::json(200, R"({"errcode":40014,"errmsg":"invalid access_token"})");
    if (auto refused = refusals_.next()) return *refused;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    platform_.record_sent(SentMessage{"wecom", j.value("touser", ""), j["text"].value("content", ""), "", r});
    return ScriptedResponse::json(200, R"({"errcode":0,"errmsg":"ok","msgid":"m1"})");
  });
}

void FakeWeCom::token_lifetime(std::optional<long> seconds) {
  std::lock_guard lock(mu_);
  lifetime_ = seconds;
}

void FakeWeCom::hold_tokens(std::shared_future<void> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

}  // namespace kestovan::test
