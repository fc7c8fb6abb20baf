#include <gtest/gtest.h>

#include "adapters/xmpp/xmpp_adapter.hpp"
#include "support/async.hpp"

namespace kestovan::channels::adapters {
namespace {

using kestovan::test::run;

TEST(XmppAdapter, RefusesToStartAndToSendNamingWhatIsMissing) {
  XmppAdapter two("bot@example.org", "pw", "xmpp.example.org", 5222, {"a@muc", "b@muc"});
  auto started = run(two.start());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().find("XMPP client library") != std::string::npos);
  EXPECT_TRUE(
      started.error().ends_with("Configured for JID 'bot@example.org' on xmpp.example.org:5222 with 2 room(s)."));
  EXPECT_TRUE(run(XmppAdapter("j", "p", "s", 1, {}).start()).error().ends_with("with 0 room(s)."));

  EXPECT_TRUE(run(two.stop()));
  for (int i = 0; i < 2; ++i) {
    auto sent = run(two.send(ChannelUser{}, content::Text{"hi"}));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("XMPP adapter not started: "));
  }
  EXPECT_TRUE(run(two.stop()));
  EXPECT_EQ(two.channel_type(), ChannelType::custom("xmpp"));
}

}  // namespace
}  // namespace kestovan::channels::adapters
