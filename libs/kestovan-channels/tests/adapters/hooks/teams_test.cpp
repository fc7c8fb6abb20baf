#include "support/fake_chat/teams.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "adapters/hooks/hook_fixture.hpp"
#include "adapters/teams/teams_adapter.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

using nlohmann::json;

json activity(std::string text) {
  return json{{"type", "message"},
              {"id", "act-1"},
              {"text", std::move(text)},
              {"from", {{"id", "29:user"}, {"name", "Ann"}}},
              {"conversation", {{"id", "19:conv"}, {"isGroup", true}}},
              {"channelData", {{"tenant", {{"id", "tenant-a"}}}}},
              {"serviceUrl", "https://smba.trafficmanager.net/emea/"}};
}

TEST(TeamsActivities, MessagesFromActivities) {
  auto m = teams_message(activity("/agent  main  dev"), "app-id-1", {});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->channel, ChannelType(ChannelType::Kind::Teams));
  EXPECT_EQ(m->content, (ChannelContent{content::Command{"agent", {"main", "dev"}}}));
  EXPECT_EQ(m->sender.platform_id, "19:conv");
  EXPECT_EQ(m->sender.display_name, "Ann");
  EXPECT_TRUE(m->is_group);
  EXPECT_EQ(m->metadata.at("serviceUrl"), "https://smba.trafficmanager.net/emea/");
  EXPECT_EQ(m->metadata.at("sender_user_id"), "29:user");
  EXPECT_TRUE(teams_message(activity("x"), "app-id-1", {"tenant-a"}).has_value());

  auto own = activity("x");
  own["from"]["id"] = "app-id-1";
  auto update = activity("x");
  update["type"] = "conversationUpdate";
  auto nobody = activity("x");
  nobody.erase("from");
  auto no_tenant = activity("x");
  no_tenant.erase("channelData");
  for (const auto& a : {own, update, nobody, activity("")})
    EXPECT_FALSE(teams_message(a, "app-id-1", {}).has_value()) << a.dump();
  EXPECT_FALSE(teams_message(activity("x"), "app-id-1", {"tenant-b"}).has_value());
  EXPECT_FALSE(teams_message(no_tenant, "app-id-1", {"tenant-a"}).has_value());
}

class TeamsTest : public HookFixture {
 protected:
  test::FakeTeams fake;
  std::shared_ptr<std::atomic<long>> elapsed = std::make_shared<std::atomic<long>>(0);
  std::shared_ptr<TeamsAdapter> adapter(std::string password = "app-secret") {
    const auto base = std::chrono::steady_clock::now();
    auto clock = [base, e = elapsed] { return base + std::chrono::seconds(e->load()); };
    return std::make_shared<TeamsAdapter>("app-id-1", std::move(password), 0, std::vector<std::string>{},
                                          loopback(fake.api_base()), clock);
  }
};

TEST_F(TeamsTest, ActivitiesNeedABotFrameworkToken) {
  auto teams = adapter();
  auto [stream, port] = start(teams);
  const std::string body = activity("hello").dump();
  const auto now = hooks::now_millis() / 1000;
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    unsigned status;
    std::size_t queued;
  };
  const std::vector<Case> cases = {
      {"right", fake.bearer(), 200, 1},
      {"missing", std::nullopt, 401, 0},
      {"another key", fake.bearer_from_stranger(), 401, 0},
      {"unknown kid", fake.bearer({}, "other-kid"), 401, 0},
      {"other audience", fake.bearer({{"aud", "someone-else"}}), 401, 0},
      {"other issuer", fake.bearer({{"iss", "https://evil.example"}}), 401, 0},
      {"expired", fake.bearer({{"exp", now - 3600}}), 401, 0},
      {"not yet valid", fake.bearer({{"nbf", now + 3600}}), 401, 0},
      {"not a token", std::string("Bearer abc.def"), 401, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    EXPECT_EQ(post(port, "/api/messages", body, headers).status, c.status) << c.name;
    EXPECT_EQ(queued(stream).size(), c.queued) << c.name;
  }
}

TEST_F(TeamsTest, TokenReuseAndSends) {
  auto teams = adapter();
  const ChannelUser conv{.platform_id = "19:conv", .display_name = "", .internal_user_id = std::nullopt};
  fake.token_lifetime(3599);
  ASSERT_TRUE(on_io(teams->send(conv, content::Text{std::string(9000, 't')})).has_value());
  auto sent = fake.platform().sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].chat, "19:conv");
  EXPECT_EQ(sent[2].text.size(), 808u);
  EXPECT_EQ(fake.token_requests(), 1u);
  elapsed->store(3298);
  ASSERT_TRUE(on_io(teams->send(conv, content::Text{"a"})).has_value());
  EXPECT_EQ(fake.token_requests(), 1u);
  elapsed->store(3299);
  fake.token_lifetime(120);  // too short to keep: every call fetches
  ASSERT_TRUE(on_io(teams->send(conv, content::Text{"b"})).has_value());
  ASSERT_TRUE(on_io(teams->send_typing(conv)).has_value());
  EXPECT_EQ(fake.token_requests(), 3u);

  fake.refuse_activity(1, 500, "down");
  auto failed = on_io(teams->send(conv, content::Text{std::string(9000, 't')}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Teams API error 500 Internal Server Error: down");
  ASSERT_TRUE(on_io(teams->send(conv, content::Image{"u", std::nullopt})).has_value());
  EXPECT_EQ(fake.platform().sent().back().text, "(Unsupported content type)");

  auto wrong = adapter("nope");
  auto refused = on_io(wrong->start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), R"(Teams OAuth2 token error 401 Unauthorized: {"error":"invalid_client"})");
}

}  // namespace
}  // namespace kestovan::channels::hooktest
