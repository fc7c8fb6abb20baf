#include "kestovan/types/config/channels.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestovan::types {
namespace {

constexpr std::string_view kDefaultOverrides =
    R"({"model":null,"system_prompt":null,"dm_policy":"respond","group_policy":"mention_only",)"
    R"("rate_limit_per_user":0,"threading":false,"output_format":null,"usage_footer":null,"typing_mode":null,)"
    R"("lifecycle_reactions":true})";

// One row per platform, in the section's order: its default record as compact JSON (OV
// standing for the default overrides), a text-list key, and a value the record refuses.
struct PlatformRow {
  std::string_view key;
  std::string_view default_json;
  std::string_view list_key;
  std::string_view refused_line;
  std::string_view refused_expectation;
};

const std::vector<PlatformRow>& platform_rows() {
  static const std::vector<PlatformRow> rows = {
      {"telegram",
       R"({"bot_token_env":"TELEGRAM_BOT_TOKEN","allowed_users":[],"default_agent":null,"poll_interval_secs":1,"api_url":null,"default_chat_id":null,"overrides":OV})",
       "allowed_users", R"(poll_interval_secs = -1)", "expected u64"},
      {"discord",
       R"({"bot_token_env":"DISCORD_BOT_TOKEN","allowed_guilds":[],"allowed_users":[],"default_agent":null,"intents":37376,"ignore_bots":true,"default_channel_id":null,"overrides":OV})",
       "allowed_guilds", R"(intents = "x")", "expected u64"},
      {"slack",
       R"({"app_token_env":"SLACK_APP_TOKEN","bot_token_env":"SLACK_BOT_TOKEN","allowed_channels":[],"default_agent":null,"overrides":OV,"auto_thread_reply":true,"thread_ttl_hours":24,"unfurl_links":true})",
       "allowed_channels", R"(thread_ttl_hours = -1)", "expected u64"},
      {"whatsapp",
       R"({"access_token_env":"WHATSAPP_ACCESS_TOKEN","verify_token_env":"WHATSAPP_VERIFY_TOKEN","phone_number_id":"","webhook_port":8443,"gateway_url_env":"WHATSAPP_WEB_GATEWAY_URL","allowed_users":[],"default_agent":null,"overrides":OV})",
       "allowed_users", R"(webhook_port = 70000)", "expected u16"},
      {"signal",
       R"({"api_url":"http://localhost:8080","phone_number":"","allowed_users":[],"default_agent":null,"overrides":OV})",
       "allowed_users", R"(phone_number = 1)", "expected a string"},
      {"matrix",
       R"({"homeserver_url":"https://matrix.org","user_id":"","access_token_env":"MATRIX_ACCESS_TOKEN","allowed_rooms":[],"default_agent":null,"auto_accept_invites":false,"overrides":OV})",
       "allowed_rooms", R"(auto_accept_invites = {})", "expected a boolean"},
      {"email",
       R"({"imap_host":"","imap_port":993,"smtp_host":"","smtp_port":587,"username":"","password_env":"EMAIL_PASSWORD","poll_interval_secs":30,"folders":["INBOX"],"allowed_senders":[],"default_agent":null,"overrides":OV})",
       "folders", R"(imap_port = 65536)", "expected u16"},
      {"teams",
       R"({"app_id":"","app_password_env":"TEAMS_APP_PASSWORD","webhook_port":3978,"allowed_tenants":[],"default_agent":null,"overrides":OV})",
       "allowed_tenants", R"(webhook_port = -1)", "expected u16"},
      {"mattermost",
       R"({"server_url":"","token_env":"MATTERMOST_TOKEN","allowed_channels":[],"default_agent":null,"overrides":OV})",
       "allowed_channels", R"(server_url = 1)", "expected a string"},
      {"irc",
       R"({"server":"irc.libera.chat","port":6667,"nick":"duskwell","password_env":null,"channels":[],"use_tls":false,"default_agent":null,"overrides":OV})",
       "channels", R"(port = 70000)", "expected u16"},
      {"google_chat",
       R"({"service_account_env":"GOOGLE_CHAT_SERVICE_ACCOUNT","space_ids":[],"webhook_port":8444,"default_agent":null,"overrides":OV})",
       "space_ids", R"(webhook_port = "8444")", "expected u16"},
      {"twitch",
       R"({"oauth_token_env":"TWITCH_OAUTH_TOKEN","channels":[],"nick":"duskwell","default_agent":null,"overrides":OV})",
       "channels", R"(nick = true)", "expected a string"},
      {"rocketchat",
       R"({"server_url":"","token_env":"ROCKETCHAT_TOKEN","user_id":"","allowed_channels":[],"default_agent":null,"overrides":OV})",
       "allowed_channels", R"(user_id = 1)", "expected a string"},
      {"zulip",
       R"({"server_url":"","bot_email":"","api_key_env":"ZULIP_API_KEY","streams":[],"default_agent":null,"overrides":OV})",
       "streams", R"(streams = "general")", "expected a sequence"},
      {"xmpp",
       R"({"jid":"","password_env":"XMPP_PASSWORD","server":"","port":5222,"rooms":[],"default_agent":null,"overrides":OV})",
       "rooms", R"(port = 65536)", "expected u16"},
      {"line",
       R"({"channel_secret_env":"LINE_CHANNEL_SECRET","access_token_env":"LINE_CHANNEL_ACCESS_TOKEN","webhook_port":8450,"default_agent":null,"overrides":OV})",
       "", R"(webhook_port = 70000)", "expected u16"},
      {"viber",
       R"({"auth_token_env":"VIBER_AUTH_TOKEN","webhook_url":"","webhook_port":8451,"default_agent":null,"overrides":OV})",
       "", R"(webhook_port = 70000)", "expected u16"},
      {"messenger",
       R"({"page_token_env":"MESSENGER_PAGE_TOKEN","verify_token_env":"MESSENGER_VERIFY_TOKEN","webhook_port":8452,"default_agent":null,"overrides":OV})",
       "", R"(webhook_port = 70000)", "expected u16"},
      {"reddit",
       R"({"client_id":"","client_secret_env":"REDDIT_CLIENT_SECRET","username":"","password_env":"REDDIT_PASSWORD","subreddits":[],"default_agent":null,"overrides":OV})",
       "subreddits", R"(subreddits = "rust")", "expected a sequence"},
      {"mastodon",
       R"({"instance_url":"","access_token_env":"MASTODON_ACCESS_TOKEN","default_agent":null,"overrides":OV})", "",
       R"(instance_url = 1)", "expected a string"},
      {"bluesky",
       R"({"identifier":"","app_password_env":"BLUESKY_APP_PASSWORD","service_url":"https://bsky.social","default_agent":null,"overrides":OV})",
       "", R"(service_url = [])", "expected a string"},
      {"feishu",
       R"({"app_id":"","app_secret_env":"FEISHU_APP_SECRET","mode":"websocket","webhook_port":8453,"region":"cn","webhook_path":"/feishu/webhook","verification_token":null,"encrypt_key_env":null,"bot_names":[],"default_agent":null,"overrides":OV})",
       "", R"(mode = "Webhook")", "expected `webhook` or `websocket`"},
      {"revolt",
       R"({"bot_token_env":"REVOLT_BOT_TOKEN","api_url":"https://api.revolt.chat","default_agent":null,"overrides":OV})",
       "", R"(api_url = 1)", "expected a string"},
      {"nextcloud",
       R"({"server_url":"","token_env":"NEXTCLOUD_TOKEN","allowed_rooms":[],"default_agent":null,"overrides":OV})",
       "allowed_rooms", R"(allowed_rooms = {})", "expected a sequence"},
      {"guilded", R"({"bot_token_env":"GUILDED_BOT_TOKEN","server_ids":[],"default_agent":null,"overrides":OV})",
       "server_ids", R"(server_ids = "1")", "expected a sequence"},
      {"keybase",
       R"({"username":"","paperkey_env":"KEYBASE_PAPERKEY","allowed_teams":[],"default_agent":null,"overrides":OV})",
       "allowed_teams", R"(username = 1)", "expected a string"},
      {"threema",
       R"({"threema_id":"","secret_env":"THREEMA_SECRET","webhook_port":8454,"default_agent":null,"overrides":OV})", "",
       R"(webhook_port = 70000)", "expected u16"},
      {"nostr",
       R"({"private_key_env":"NOSTR_PRIVATE_KEY","relays":["wss://relay.damus.io"],"default_agent":null,"overrides":OV})",
       "relays", R"(relays = "wss://x")", "expected a sequence"},
      {"webex", R"({"bot_token_env":"WEBEX_BOT_TOKEN","allowed_rooms":[],"default_agent":null,"overrides":OV})",
       "allowed_rooms", R"(allowed_rooms = 1)", "expected a sequence"},
      {"pumble", R"({"bot_token_env":"PUMBLE_BOT_TOKEN","webhook_port":8455,"default_agent":null,"overrides":OV})", "",
       R"(webhook_port = 70000)", "expected u16"},
      {"flock", R"({"bot_token_env":"FLOCK_BOT_TOKEN","webhook_port":8456,"default_agent":null,"overrides":OV})", "",
       R"(webhook_port = -1)", "expected u16"},
      {"twist",
       R"({"token_env":"TWIST_TOKEN","workspace_id":"","allowed_channels":[],"default_agent":null,"overrides":OV})",
       "allowed_channels", R"(workspace_id = 1)", "expected a string"},
      {"mumble",
       R"({"host":"","port":64738,"username":"duskwell","password_env":"MUMBLE_PASSWORD","channel":"","default_agent":null,"overrides":OV})",
       "", R"(port = 70000)", "expected u16"},
      {"dingtalk",
       R"({"access_token_env":"DINGTALK_ACCESS_TOKEN","secret_env":"DINGTALK_SECRET","webhook_port":8457,"default_agent":null,"overrides":OV})",
       "", R"(webhook_port = 70000)", "expected u16"},
      {"dingtalk_stream",
       R"({"app_key_env":"DINGTALK_APP_KEY","app_secret_env":"DINGTALK_APP_SECRET","robot_code_env":"DINGTALK_ROBOT_CODE","default_agent":null,"overrides":OV})",
       "", R"(robot_code_env = 1)", "expected a string"},
      {"discourse",
       R"({"base_url":"","api_key_env":"DISCOURSE_API_KEY","api_username":"system","categories":[],"default_agent":null,"overrides":OV})",
       "categories", R"(categories = "a")", "expected a sequence"},
      {"gitter", R"({"token_env":"GITTER_TOKEN","room_id":"","default_agent":null,"overrides":OV})", "",
       R"(room_id = 1)", "expected a string"},
      {"ntfy",
       R"({"server_url":"https://ntfy.sh","topic":"","token_env":"NTFY_TOKEN","default_agent":null,"overrides":OV})",
       "", R"(token_env = 1)", "expected a string"},
      {"gotify",
       R"({"server_url":"","app_token_env":"GOTIFY_APP_TOKEN","client_token_env":"GOTIFY_CLIENT_TOKEN","default_agent":null,"overrides":OV})",
       "", R"(client_token_env = 1)", "expected a string"},
      {"webhook",
       R"({"secret_env":"WEBHOOK_SECRET","listen_port":8460,"callback_url":null,"default_agent":null,"overrides":OV})",
       "", R"(listen_port = 70000)", "expected u16"},
      {"linkedin",
       R"({"access_token_env":"LINKEDIN_ACCESS_TOKEN","organization_id":"","default_agent":null,"overrides":OV})", "",
       R"(organization_id = 1)", "expected a string"},
      {"wecom",
       R"({"corp_id":"","agent_id":"","secret_env":"WECOM_SECRET","webhook_port":8454,"token":null,"encoding_aes_key":null,"default_agent":null,"overrides":OV})",
       "", R"(webhook_port = 70000)", "expected u16"},
      {"mqtt",
       R"({"broker_url":"tcp://localhost:1883","client_id":"","subscribe_topic":"duskwell/inbox","publish_topic":"","username_env":"MQTT_USERNAME","password_env":"MQTT_PASSWORD","use_tls":false,"keep_alive_secs":60,"clean_session":true,"qos":1,"default_agent":null,"overrides":OV})",
       "", R"(qos = 256)", "expected u8"},
  };
  return rows;
}

std::string with_default_overrides(std::string_view json) {
  std::string out(json);
  for (auto at = out.find("OV"); at != std::string::npos; at = out.find("OV")) out.replace(at, 2, kDefaultOverrides);
  return out;
}

// The section's text with every platform null except `key`, which is `record`.
std::string section_text(std::string_view key, std::string_view record) {
  std::string out = "{";
  for (const auto& row : platform_rows()) {
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(row.key) + "\":" + (row.key == key ? std::string(record) : std::string("null"));
  }
  return out + "}";
}

std::expected<ChannelsConfig, base::DecodeError> read_section(const std::string& toml) {
  return base::from_toml<ChannelsConfig>(toml);
}

TEST(ChannelRecordsTest, EveryPlatformReadsWritesAndRefuses) {
  ASSERT_EQ(platform_rows().size(), 43U);
  for (const auto& row : platform_rows()) {
    SCOPED_TRACE(std::string(row.key));
    const std::string table = "[" + std::string(row.key) + "]\n";

    // An empty table is the record's defaults, written with every key in declaration order;
    // an unknown key inside it changes nothing.
    auto empty = read_section(table + "not_a_key = 5\n");
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_EQ(base::to_json(*empty), section_text(row.key, with_default_overrides(row.default_json)));

    if (!row.list_key.empty()) {
      auto listed =
          read_section(table + std::string(row.list_key) + " = [42, \"7\", true, 1.5, [1, \"a\"], { x = 1 }]\n");
      ASSERT_TRUE(listed) << listed.error().to_string();
      auto value = base::to_json_value(*listed)[std::string(row.key)][std::string(row.list_key)];
      EXPECT_EQ(value, nlohmann::json({"42", "7", "true", "1.5", "[1,\"a\"]", "{\"x\":1}"}));

      auto single = read_section(table + std::string(row.list_key) + " = \"42\"\n");
      ASSERT_FALSE(single);
      EXPECT_EQ(single.error().message, "invalid type: string \"42\", expected a sequence");
    }

    auto refused = read_section(table + std::string(row.refused_line) + "\n");
    ASSERT_FALSE(refused) << row.refused_line;
    EXPECT_TRUE(refused.error().message.ends_with(row.refused_expectation)) << refused.error().message;
    const auto field = row.refused_line.substr(0, row.refused_line.find(' '));
    EXPECT_EQ(refused.error().key_path(), std::string(row.key) + "." + std::string(field));
  }
}

TEST(ChannelRecordsTest, RecordSpecificReadingRules) {
  struct Case {
    std::string toml;
    std::string path;  // where in the written section to look
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      // A given list replaces a default list whole, even when empty.
      {"[email]\nfolders = []", "/email/folders", nlohmann::json::array()},
      {"[nostr]\nrelays = []", "/nostr/relays", nlohmann::json::array()},
      {"[feishu]\nmode = \"webhook\"\nbot_names = [\"kes\"]", "/feishu/mode", "webhook"},
      // An empty string is a present text, not an absent one.
      {"[telegram]\ndefault_chat_id = \"\"", "/telegram/default_chat_id", ""},
      {"[gitter]\ndefault_agent = \"\"", "/gitter/default_agent", ""},
      {"[mqtt]\nqos = 7", "/mqtt/qos", 7},
      {"[webhook]\nlisten_port = 65535", "/webhook/listen_port", 65535},
      {"[teams]\nwebhook_port = 0", "/teams/webhook_port", 0},
      {"[discord]\nintents = 513", "/discord/intents", 513},
      {"[slack]\nunfurl_links = false", "/slack/auto_thread_reply", true},
      // Inline secrets are read but only ever shown redacted.
      {"[wecom]\ntoken = \"tok-123456\"", "/wecom/token", "<redacted>"},
      {"[wecom]\ntoken = \"tok-123456\"", "/wecom/encoding_aes_key", nullptr},
      {"[feishu]\nverification_token = \"v-999\"", "/feishu/verification_token", "<redacted>"},
  };
  for (const auto& c : cases) {
    auto r = read_section(c.toml);
    ASSERT_TRUE(r) << c.toml << ": " << r.error().to_string();
    EXPECT_EQ(base::to_json_value(*r).at(nlohmann::json::json_pointer(c.path)), c.expected) << c.toml;
  }

  auto strict = read_section("[feishu]\nbot_names = [1]");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().key_path(), "feishu.bot_names[0]");

  // The secret itself stays in the record, for the adapter; no written form carries it.
  auto wecom = read_section("[wecom]\ntoken = \"tok-123456\"");
  ASSERT_TRUE(wecom && wecom->wecom && wecom->wecom->token);
  EXPECT_EQ(wecom->wecom->token->value(), "tok-123456");
  EXPECT_EQ(base::to_json(*wecom).find("tok-123456"), std::string::npos);
  const auto packed = base::to_msgpack(*wecom);
  EXPECT_EQ(std::string(packed.begin(), packed.end()).find("tok-123456"), std::string::npos);
}

TEST(ChannelOverridesTest, DefaultsPartialTablesAndRefusals) {
  auto partial = base::from_toml<ChannelOverrides>("group_policy = \"all\"\ndm_policy = \"allowed_only\"");
  ASSERT_TRUE(partial);
  ChannelOverrides expected;
  expected.group_policy = GroupPolicy::All;
  expected.dm_policy = DmPolicy::AllowedOnly;
  EXPECT_EQ(*partial, expected);
  EXPECT_TRUE(partial->lifecycle_reactions);
  EXPECT_EQ(base::to_json(ChannelOverrides{}), kDefaultOverrides);

  auto max = base::from_toml<ChannelOverrides>("rate_limit_per_user = 4294967295\noutput_format = \"slack_mrkdwn\"");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->rate_limit_per_user, 4294967295U);
  EXPECT_EQ(max->output_format, OutputFormat::SlackMrkdwn);

  struct Refusal {
    std::string toml;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"dm_policy = \"Respond\"", "unknown variant `Respond`, expected one of `respond`, `allowed_only`, `ignore`"},
      {"group_policy = \"mention\"",
       "unknown variant `mention`, expected one of `all`, `mention_only`, `commands_only`, `ignore`"},
      {"output_format = \"html\"",
       "unknown variant `html`, expected one of `markdown`, `telegram_html`, `slack_mrkdwn`, `plain_text`"},
      {"usage_footer = \"Full\"", "unknown variant `Full`, expected one of `off`, `tokens`, `cost`, `full`"},
      {"typing_mode = \"always\"",
       "unknown variant `always`, expected one of `instant`, `message`, `thinking`, `never`"},
      {"dm_policy = 1", "invalid type: integer `1`, expected variant identifier"},
      {"threading = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"rate_limit_per_user = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"rate_limit_per_user = -1", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& r : refusals) {
    auto o = base::from_toml<ChannelOverrides>(r.toml);
    ASSERT_FALSE(o) << r.toml;
    EXPECT_EQ(o.error().message, r.message) << r.toml;
  }

  auto nested = base::from_toml<ChannelsConfig>("[line.overrides]\ntyping_mode = \"never\"\nextra = 1");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->line->overrides.typing_mode, TypingMode::Never);
  auto nested_bad = base::from_toml<ChannelsConfig>("[line.overrides]\ndm_policy = \"no\"");
  ASSERT_FALSE(nested_bad);
  EXPECT_EQ(nested_bad.error().key_path(), "line.overrides.dm_policy");
}

TEST(ChannelsConfigTest, SectionTextIsFixedAndPresenceIsPerTable) {
  auto empty = read_section("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ChannelsConfig{});
  EXPECT_EQ(base::to_json(*empty), section_text("", ""));
  EXPECT_TRUE(base::to_json(*empty).starts_with("{\"telegram\":null,\"discord\":null,"));
  EXPECT_TRUE(base::to_json(*empty).ends_with(",\"wecom\":null,\"mqtt\":null}"));

  // An unknown platform is skipped; the order of the sub-tables does not change the text.
  auto one = read_section("[telegram]\nallowed_users = [1]\n[foo]\nx = 1\n[mqtt]\nqos = 2\n[reddit.overrides]\n");
  auto two = read_section("[reddit]\n[mqtt]\nqos = 2\n[telegram]\nallowed_users = [\"1\"]\n");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(base::to_json(*one), base::to_json(*two));
  EXPECT_FALSE(one->discord);

  auto changed = *one;
  changed.reddit->default_agent = "coder";
  EXPECT_NE(base::to_json(changed), base::to_json(*one));

  std::string items;
  for (int i = 0; i < 44; ++i) items += i ? ", {}" : "{}";
  auto v = base::parse_toml("c = [" + items + "]");
  ASSERT_TRUE(v);
  auto r = base::from_value<ChannelsConfig>(*v->find("c"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 44, expected fewer elements in array");
}

TEST(ChannelNeighboursTest, BindingsBroadcastAndFooter) {
  auto b = base::from_toml<AgentBinding>("agent = \"a\"\nmatch_rule = {}\nextra = 1");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (AgentBinding{"a", {}}));
  EXPECT_EQ(
      base::to_json(*b),
      R"({"agent":"a","match_rule":{"channel":null,"account_id":null,"peer_id":null,"guild_id":null,"roles":[]}})");
  auto missing = base::from_toml<AgentBinding>("match_rule = {}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `agent`");

  auto bc = base::from_toml<BroadcastConfig>("routes = { u1 = [\"x\", \"y\"] }");
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->strategy, BroadcastStrategy::Parallel);
  EXPECT_EQ(bc->routes.at("u1"), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace kestovan::types
