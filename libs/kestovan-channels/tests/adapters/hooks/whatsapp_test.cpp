#include "support/fake_chat/whatsapp.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/hooks/hook_fixture.hpp"
#include "adapters/whatsapp/whatsapp_adapter.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

using nlohmann::json;

class WhatsAppTest : public HookFixture {
 protected:
  test::FakeWhatsApp fake;
  const ChannelUser user{.platform_id = "+15551234567", .display_name = "", .internal_user_id = std::nullopt};

  std::shared_ptr<WhatsAppAdapter> cloud() {
    return std::make_shared<WhatsAppAdapter>("10987", "wa-access", "verify", 8443, std::vector<std::string>{},
                                             loopback(fake.url()));
  }
  std::shared_ptr<WhatsAppAdapter> web(std::string suffix = "//") {
    auto a = cloud();
    a->with_gateway(fake.url() + suffix, "gw-token");
    return a;
  }
  std::vector<test::RecordedRequest> cloud_calls() {
    return fake.platform().server().requests_to("/v21.0/10987/messages");
  }
};

TEST_F(WhatsAppTest, CloudModeSendsPiecesAndMedia) {
  auto wa = cloud();
  EXPECT_FALSE(wa->with_gateway(std::string()).web_mode());
  test::LogCapture logs("channels");
  fake.refuse(2, 400, R"({"error":{"message":"bad"}})");
  auto failed = on_io(wa->send(user, content::Text{std::string(9000, 'w')}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), R"(WhatsApp API error 400 Bad Request: {"error":{"message":"bad"}})");
  EXPECT_EQ(logs.count("error WhatsApp API error 400 Bad Request"), 1u);
  ASSERT_EQ(cloud_calls().size(), 2u);  // the third piece never left
  EXPECT_EQ(cloud_calls()[0].header("Authorization"), "Bearer wa-access");

  ASSERT_TRUE(on_io(wa->send(user, content::Text{std::string(9000, 'w')})).has_value());
  auto sent = fake.platform().sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].text.size(), 4096u);
  EXPECT_EQ(sent[3].text.size(), 808u);

  struct Case {
    ChannelContent content;
    json want;
  };
  const std::vector<Case> cases = {
      {content::Image{"https://i/x.png", std::nullopt},
       {{"type", "image"}, {"image", {{"link", "https://i/x.png"}, {"caption", ""}}}}},
      {content::File{"https://f/r.pdf", "r.pdf"},
       {{"type", "document"}, {"document", {{"link", "https://f/r.pdf"}, {"filename", "r.pdf"}}}}},
      {content::Location{52.52, 13.405},
       {{"type", "location"}, {"location", {{"latitude", 52.52}, {"longitude", 13.405}}}}},
      {content::Voice{"https://v", 3}, {{"type", "text"}, {"text", {{"body", "(Unsupported content type)"}}}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(on_io(wa->send(user, c.content)).has_value());
    auto body = json::parse(cloud_calls().back().body);
    json want = c.want;
    want["messaging_product"] = "whatsapp";
    want["to"] = "+15551234567";
    EXPECT_EQ(body, want);
  }
  fake.refuse(1, 500, "down");
  auto media = on_io(wa->send(user, content::Image{"https://i/y.png", std::string("c")}));
  ASSERT_FALSE(media.has_value());
  EXPECT_EQ(media.error(), "WhatsApp API error 500 Internal Server Error: down");
}

TEST_F(WhatsAppTest, WebModePostsToTheGatewayWithItsToken) {
  auto wa = web();
  ASSERT_TRUE(wa->web_mode());
  struct Case {
    ChannelContent content;
    std::string text;
  };
  const std::vector<Case> cases = {
      {content::Text{"hi"}, "hi"},
      {content::Image{"u", std::string("hello")}, "hello"},
      {content::Image{"u", std::nullopt}, "(Image \u2014 not supported in Web mode)"},
      {content::Image{"u", std::string()}, ""},
      {content::File{"u", "report.pdf"}, "(File: report.pdf \u2014 not supported in Web mode)"},
      {content::Location{1, 2}, "(Unsupported content type in Web mode)"},
  };
  for (const auto& c : cases) {
    auto sent = on_io(wa->send(user, c.content));
    // The gateway refuses an empty text, and the send says so.
    if (c.text.empty()) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error(),
                R"(WhatsApp gateway error 400 Bad Request: {"error":"Missing \"to\" or \"text\" field"})");
    } else {
      ASSERT_TRUE(sent.has_value()) << c.text;
    }
    auto last = fake.platform().server().requests().back();
    EXPECT_EQ(last.target, "/message/send");
    EXPECT_EQ(json::parse(last.body), (json{{"to", "+15551234567"}, {"text", c.text}}));
  }
  EXPECT_EQ(fake.platform().sent().size(), cases.size() - 1);

  // A gateway that does not know the token refuses every message.
  auto stranger = cloud();
  stranger->with_gateway(fake.url(), "wrong");
  test::LogCapture logs("channels");
  auto refused = on_io(stranger->send(user, content::Text{"x"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), R"(WhatsApp gateway error 401 Unauthorized: {"error":"Unauthorized"})");
  EXPECT_TRUE(logs.has("error WhatsApp gateway error 401 Unauthorized"));
}

TEST_F(WhatsAppTest, StreamEndsAtOnceAndStopEndsTheWaitingTask) {
  for (auto wa : {cloud(), web()}) {
    test::LogCapture logs("channels");
    auto stream = on_io(wa->start());
    ASSERT_TRUE(stream.has_value());
    EXPECT_TRUE(ends(*stream));
    EXPECT_EQ(logs.has("info WhatsApp adapter in Cloud API mode sends only"), !wa->web_mode());
    EXPECT_FALSE(logs.has("info Starting WhatsApp webhook listener"));
    ASSERT_TRUE(on_io(wa->stop()).has_value());
    EXPECT_FALSE(on_io(wa->start()).has_value());
  }
}

}  // namespace
}  // namespace kestovan::channels::hooktest
