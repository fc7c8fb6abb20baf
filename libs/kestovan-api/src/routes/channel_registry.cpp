#include "routes/channel_registry.hpp"

#include "channel_bridge/channel_records.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::api {

namespace {

constexpr ChannelField k_telegram_fields[] = {
    {"bot_token_env", "Bot token", FieldType::Secret, "TELEGRAM_BOT_TOKEN",
     "8675309241:AAzKmPqW7rTnVbX2cYsLdFgHjQeU4oN9iM", true, false},
    {"default_agent", "Default agent", FieldType::Text, "", "tessik", false, false},
    {"allowed_users", "Allowed users", FieldType::List, "", "12345, 67890", false, true},
    {"poll_interval_secs", "Poll interval secs", FieldType::Number, "", "1", false, true},
};
constexpr std::string_view k_telegram_steps[] = {"Open @BotFather on Telegram", "Send /newbot and follow the prompts",
                                                 "Paste the token below"};
constexpr ChannelField k_discord_fields[] = {
    {"bot_token_env", "Bot token", FieldType::Secret, "DISCORD_BOT_TOKEN", "MTIzNDU2Nzg5.GhIjKl.MnOpQrStUv", true,
     false},
    {"allowed_guilds", "Allowed guilds", FieldType::List, "", "123456789012345678", false, true},
    {"allowed_users", "Allowed users", FieldType::List, "", "12345, 67890", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
    {"intents", "Intents", FieldType::Number, "", "37376", false, true},
};
constexpr std::string_view k_discord_steps[] = {"Create an application in the Discord Developer Portal",
                                                "Add a bot and copy its token",
                                                "Invite the bot to your server and paste the token below"};
constexpr ChannelField k_slack_fields[] = {
    {"app_token_env", "App token", FieldType::Secret, "SLACK_APP_TOKEN", "xapp-1-A0123-4567", true, false},
    {"bot_token_env", "Bot token", FieldType::Secret, "SLACK_BOT_TOKEN", "xoxb-1234-5678-abcd", true, false},
    {"allowed_channels", "Allowed channels", FieldType::List, "", "C0123, C0456", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_slack_steps[] = {"Create a Slack app with Socket Mode enabled",
                                              "Create an app-level token with connections:write",
                                              "Install the app and copy the bot token", "Paste both tokens below"};
constexpr ChannelField k_whatsapp_fields[] = {
    {"access_token_env", "Access token", FieldType::Secret, "WHATSAPP_ACCESS_TOKEN", "EAAGm0PX4ZCps", false, true},
    {"phone_number_id", "Phone number id", FieldType::Text, "", "1234567890", false, true},
    {"verify_token_env", "Verify token", FieldType::Secret, "WHATSAPP_VERIFY_TOKEN", "my-verify-token", false, true},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8443", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_whatsapp_steps[] = {"Open WhatsApp on your phone", "Go to Linked Devices",
                                                 "Tap Link a Device and scan the QR code"};
constexpr ChannelField k_signal_fields[] = {
    {"api_url", "Api url", FieldType::Text, "", "http://localhost:8080", true, false},
    {"phone_number", "Phone number", FieldType::Text, "", "+15551234567", true, false},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_signal_steps[] = {"Run the signal-cli REST service", "Register or link your phone number",
                                               "Enter the service URL and number below"};
constexpr ChannelField k_matrix_fields[] = {
    {"access_token_env", "Access token", FieldType::Secret, "MATRIX_ACCESS_TOKEN", "syt_ZHVza3dlbGw_abc123", true,
     false},
    {"homeserver_url", "Homeserver url", FieldType::Text, "", "https://matrix.example.org", true, false},
    {"user_id", "User id", FieldType::Text, "", "@duskwell:example.org", false, true},
    {"allowed_rooms", "Allowed rooms", FieldType::List, "", "!room1:example.org, !room2:example.org", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_matrix_steps[] = {"Create a bot account on your homeserver", "Get its access token",
                                               "Paste the token and homeserver URL below"};
constexpr ChannelField k_email_fields[] = {
    {"username", "Username", FieldType::Text, "", "duskwell@example.com", true, false},
    {"password_env", "Password", FieldType::Secret, "EMAIL_PASSWORD", "abcd efgh ijkl mnop", true, false},
    {"imap_host", "Imap host", FieldType::Text, "", "imap.example.com", true, false},
    {"smtp_host", "Smtp host", FieldType::Text, "", "smtp.example.com", true, false},
    {"imap_port", "Imap port", FieldType::Number, "", "993", false, true},
    {"smtp_port", "Smtp port", FieldType::Number, "", "587", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_email_steps[] = {"Create an app password for your mailbox",
                                              "Enter the IMAP and SMTP hosts", "Paste the password below"};
constexpr ChannelField k_line_fields[] = {
    {"channel_secret_env", "Channel secret", FieldType::Secret, "LINE_CHANNEL_SECRET", "a1b2c3d4e5f6", true, false},
    {"access_token_env", "Access token", FieldType::Secret, "LINE_CHANNEL_ACCESS_TOKEN", "eyJhbGciOi...", true, false},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8450", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_line_steps[] = {"Create a Messaging API channel in the LINE console",
                                             "Copy the channel secret and access token", "Paste them below"};
constexpr ChannelField k_viber_fields[] = {
    {"auth_token_env", "Auth token", FieldType::Secret, "VIBER_AUTH_TOKEN", "4453b6ac1b-abc123", true, false},
    {"webhook_url", "Webhook url", FieldType::Text, "", "https://bot.example.com/viber", false, true},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8451", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_viber_steps[] = {"Create a bot in the Viber admin panel", "Copy its auth token",
                                              "Paste it below"};
constexpr ChannelField k_messenger_fields[] = {
    {"page_token_env", "Page token", FieldType::Secret, "MESSENGER_PAGE_TOKEN", "EAAGm0PX4ZCps", true, false},
    {"verify_token_env", "Verify token", FieldType::Secret, "MESSENGER_VERIFY_TOKEN", "my-verify-token", false, true},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8452", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_messenger_steps[] = {"Create a Meta app with Messenger", "Generate a page access token",
                                                  "Paste it below and set the webhook"};
constexpr ChannelField k_threema_fields[] = {
    {"secret_env", "Secret", FieldType::Secret, "THREEMA_SECRET", "abcdef123456", true, false},
    {"threema_id", "Threema id", FieldType::Text, "", "*DUSKWEL", true, false},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8454", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_threema_steps[] = {"Get a Threema Gateway id", "Copy its API secret", "Paste both below"};
constexpr ChannelField k_keybase_fields[] = {
    {"username", "Username", FieldType::Text, "", "duskwell_bot", true, false},
    {"paperkey_env", "Paperkey", FieldType::Secret, "KEYBASE_PAPERKEY", "word1 word2 word3 ...", true, false},
    {"allowed_teams", "Allowed teams", FieldType::List, "", "team1, team2", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_keybase_steps[] = {"Create a Keybase account for the bot", "Generate a paper key",
                                                "Paste the user name and key below"};
constexpr ChannelField k_reddit_fields[] = {
    {"client_id", "Client id", FieldType::Text, "", "abc123XYZ", true, false},
    {"client_secret_env", "Client secret", FieldType::Secret, "REDDIT_CLIENT_SECRET", "xyz789-secret", true, false},
    {"username", "Username", FieldType::Text, "", "duskwell_bot", true, false},
    {"password_env", "Password", FieldType::Secret, "REDDIT_PASSWORD", "••••••••", true, false},
    {"subreddits", "Subreddits", FieldType::List, "", "duskwell, rust", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_reddit_steps[] = {"Create a script app on Reddit", "Copy its client id and secret",
                                               "Enter the account details below"};
constexpr ChannelField k_mastodon_fields[] = {
    {"access_token_env", "Access token", FieldType::Secret, "MASTODON_ACCESS_TOKEN", "abcDEF123ghi", true, false},
    {"instance_url", "Instance url", FieldType::Text, "", "https://mastodon.example", true, false},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_mastodon_steps[] = {"Open Preferences → Development on your instance",
                                                 "Create an application and copy its token", "Paste it below"};
constexpr ChannelField k_bluesky_fields[] = {
    {"identifier", "Identifier", FieldType::Text, "", "duskwell.bsky.social", true, false},
    {"app_password_env", "App password", FieldType::Secret, "BLUESKY_APP_PASSWORD", "abcd-efgh-ijkl-mnop", true, false},
    {"service_url", "Service url", FieldType::Text, "", "https://bsky.social", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_bluesky_steps[] = {"Open Settings → App Passwords", "Create an app password",
                                                "Enter your handle and the password below"};
constexpr ChannelField k_linkedin_fields[] = {
    {"access_token_env", "Access token", FieldType::Secret, "LINKEDIN_ACCESS_TOKEN", "AQV...token", true, false},
    {"organization_id", "Organization id", FieldType::Text, "", "12345678", true, false},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_linkedin_steps[] = {"Create a LinkedIn app with the messaging products",
                                                 "Generate an access token",
                                                 "Enter the token and organization id below"};
constexpr ChannelField k_nostr_fields[] = {
    {"private_key_env", "Private key", FieldType::Secret, "NOSTR_PRIVATE_KEY", "nsec1abc...", true, false},
    {"relays", "Relays", FieldType::List, "", "wss://relay.example.com, wss://relay2.example.com", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_nostr_steps[] = {"Generate a key pair for the bot", "Choose the relays to use",
                                              "Paste the private key below"};
constexpr ChannelField k_teams_fields[] = {
    {"app_id", "App id", FieldType::Text, "", "00000000-0000-0000-0000-000000000000", true, false},
    {"app_password_env", "App password", FieldType::Secret, "TEAMS_APP_PASSWORD", "abc~secret", true, false},
    {"webhook_port", "Webhook port", FieldType::Number, "", "3978", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_teams_steps[] = {"Register a bot in Azure", "Copy the app id and create a client secret",
                                              "Enter both below"};
constexpr ChannelField k_mattermost_fields[] = {
    {"server_url", "Server url", FieldType::Text, "", "https://mattermost.example.com", true, false},
    {"token_env", "Token", FieldType::Secret, "MATTERMOST_TOKEN", "abc123token", true, false},
    {"allowed_channels", "Allowed channels", FieldType::List, "", "channel1, channel2", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_mattermost_steps[] = {"Create a bot account in Mattermost", "Copy its access token",
                                                   "Enter the server URL and token below"};
constexpr ChannelField k_google_chat_fields[] = {
    {"service_account_env", "Service account", FieldType::Secret, "GOOGLE_CHAT_SERVICE_ACCOUNT",
     "{\"type\": \"service_account\", ...}", true, false},
    {"space_ids", "Space ids", FieldType::List, "", "spaces/AAAA, spaces/BBBB", false, true},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8444", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_google_chat_steps[] = {
    "Enable the Chat API in Google Cloud", "Create a service account and a JSON key", "Enter the key's JSON below"};
constexpr ChannelField k_webex_fields[] = {
    {"bot_token_env", "Bot token", FieldType::Secret, "WEBEX_BOT_TOKEN", "NjM0ZjI5...token", true, false},
    {"allowed_rooms", "Allowed rooms", FieldType::List, "", "room1, room2", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_webex_steps[] = {"Create a bot on the Webex developer site", "Copy its access token",
                                              "Paste it below"};
constexpr ChannelField k_feishu_fields[] = {
    {"app_id", "App id", FieldType::Text, "", "cli_a1b2c3d4", true, false},
    {"app_secret_env", "App secret", FieldType::Secret, "FEISHU_APP_SECRET", "abcDEF123", true, false},
    {"region", "Region", FieldType::Text, "", "cn or intl", false, false},
    {"mode", "Mode", FieldType::Text, "", "webhook|websocket", false, true},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8453", false, true},
    {"webhook_path", "Webhook path", FieldType::Text, "", "/feishu/webhook", false, true},
    {"verification_token", "Verification token", FieldType::Text, "", "v_token", false, true},
    {"encrypt_key_env", "Encrypt key", FieldType::Secret, "FEISHU_ENCRYPT_KEY", "encrypt-key", false, true},
    {"bot_names", "Bot names", FieldType::List, "", "duskwell, assistant", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_feishu_steps[] = {"Create an app on the Feishu or Lark Open Platform",
                                               "Copy the app id and app secret",
                                               "Set region: cn (Feishu) or intl (Lark)"};
constexpr ChannelField k_dingtalk_fields[] = {
    {"access_token_env", "Access token", FieldType::Secret, "DINGTALK_ACCESS_TOKEN", "abc123token", true, false},
    {"secret_env", "Secret", FieldType::Secret, "DINGTALK_SECRET", "SEC123abc", true, false},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8457", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_dingtalk_steps[] = {"Add a custom robot to a DingTalk group",
                                                 "Copy its access token and signing secret", "Paste them below"};
constexpr ChannelField k_dingtalk_stream_fields[] = {
    {"app_key_env", "App key", FieldType::Secret, "DINGTALK_APP_KEY", "dingabc123", true, false},
    {"app_secret_env", "App secret", FieldType::Secret, "DINGTALK_APP_SECRET", "secret123", true, false},
    {"robot_code_env", "Robot code", FieldType::Text, "DINGTALK_ROBOT_CODE", "dingabc123", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_dingtalk_stream_steps[] = {"Create an app on the DingTalk Open Platform",
                                                        "Enable Stream mode for its robot",
                                                        "Paste the app key and secret below"};
constexpr ChannelField k_pumble_fields[] = {
    {"bot_token_env", "Bot token", FieldType::Secret, "PUMBLE_BOT_TOKEN", "pmb_abc123", true, false},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8455", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_pumble_steps[] = {"Create a Pumble app with a bot", "Copy its token", "Paste it below"};
constexpr ChannelField k_flock_fields[] = {
    {"bot_token_env", "Bot token", FieldType::Secret, "FLOCK_BOT_TOKEN", "flk_abc123", true, false},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8456", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_flock_steps[] = {"Create a Flock app with a bot", "Copy its token", "Paste it below"};
constexpr ChannelField k_twist_fields[] = {
    {"token_env", "Token", FieldType::Secret, "TWIST_TOKEN", "oauth2:abc123", true, false},
    {"workspace_id", "Workspace id", FieldType::Text, "", "12345", true, false},
    {"allowed_channels", "Allowed channels", FieldType::List, "", "12345, 67890", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_twist_steps[] = {"Create a Twist integration", "Copy its token and your workspace id",
                                              "Paste them below"};
constexpr ChannelField k_zulip_fields[] = {
    {"server_url", "Server url", FieldType::Text, "", "https://zulip.example.com", true, false},
    {"bot_email", "Bot email", FieldType::Text, "", "duskwell-bot@zulip.example.com", true, false},
    {"api_key_env", "Api key", FieldType::Secret, "ZULIP_API_KEY", "abc123key", true, false},
    {"streams", "Streams", FieldType::List, "", "general, dev", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_zulip_steps[] = {"Create a bot in your Zulip organisation", "Copy its e-mail and API key",
                                              "Enter them below"};
constexpr ChannelField k_irc_fields[] = {
    {"server", "Server", FieldType::Text, "", "irc.libera.chat", true, false},
    {"nick", "Nick", FieldType::Text, "", "duskwell", true, false},
    {"channels", "Channels", FieldType::List, "", "#duskwell, #general", false, false},
    {"port", "Port", FieldType::Number, "", "6667", false, true},
    {"use_tls", "Use tls", FieldType::Text, "", "false", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_irc_steps[] = {"Choose an IRC server and channels", "Pick a nick for the bot",
                                            "Enter them below"};
constexpr ChannelField k_xmpp_fields[] = {
    {"jid", "Jid", FieldType::Text, "", "duskwell@example.org", true, false},
    {"password_env", "Password", FieldType::Secret, "XMPP_PASSWORD", "••••••••", true, false},
    {"server", "Server", FieldType::Text, "", "xmpp.example.org", false, true},
    {"port", "Port", FieldType::Number, "", "5222", false, true},
    {"rooms", "Rooms", FieldType::List, "", "room1@conference.example.org", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_xmpp_steps[] = {"Create an XMPP account for the bot", "Enter its JID and password below"};
constexpr ChannelField k_gitter_fields[] = {
    {"token_env", "Token", FieldType::Secret, "GITTER_TOKEN", "abc123token", true, false},
    {"room_id", "Room id", FieldType::Text, "", "5f1a2b3c4d5e6f", true, false},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_gitter_steps[] = {"Get a Gitter API token", "Find the room id", "Paste both below"};
constexpr ChannelField k_discourse_fields[] = {
    {"base_url", "Base url", FieldType::Text, "", "https://forum.example.com", true, false},
    {"api_key_env", "Api key", FieldType::Secret, "DISCOURSE_API_KEY", "abc123key", true, false},
    {"api_username", "Api username", FieldType::Text, "", "duskwell", false, true},
    {"categories", "Categories", FieldType::List, "", "general, support", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_discourse_steps[] = {"Create an API key in the Discourse admin",
                                                  "Choose the user it acts as", "Enter the URL and key below"};
constexpr ChannelField k_revolt_fields[] = {
    {"bot_token_env", "Bot token", FieldType::Secret, "REVOLT_BOT_TOKEN", "abc123token", true, false},
    {"api_url", "Api url", FieldType::Text, "", "https://api.revolt.chat", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_revolt_steps[] = {"Create a bot in Revolt's settings", "Copy its token", "Paste it below"};
constexpr ChannelField k_guilded_fields[] = {
    {"bot_token_env", "Bot token", FieldType::Secret, "GUILDED_BOT_TOKEN", "gapi_abc123", true, false},
    {"server_ids", "Server ids", FieldType::List, "", "server1, server2", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_guilded_steps[] = {"Create a bot in your Guilded server", "Copy its token",
                                                "Paste it below"};
constexpr ChannelField k_nextcloud_fields[] = {
    {"server_url", "Server url", FieldType::Text, "", "https://cloud.example.com", true, false},
    {"token_env", "Token", FieldType::Secret, "NEXTCLOUD_TOKEN", "abc123token", true, false},
    {"allowed_rooms", "Allowed rooms", FieldType::List, "", "room1, room2", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_nextcloud_steps[] = {"Create an app password for the bot account", "Enter your server URL",
                                                  "Paste the token below"};
constexpr ChannelField k_rocketchat_fields[] = {
    {"server_url", "Server url", FieldType::Text, "", "https://chat.example.com", true, false},
    {"user_id", "User id", FieldType::Text, "", "aBcD1234", true, false},
    {"token_env", "Token", FieldType::Secret, "ROCKETCHAT_TOKEN", "abc123token", true, false},
    {"allowed_channels", "Allowed channels", FieldType::List, "", "general, dev", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_rocketchat_steps[] = {"Create a personal access token for the bot user",
                                                   "Copy the user id and token", "Enter them below"};
constexpr ChannelField k_twitch_fields[] = {
    {"oauth_token_env", "Oauth token", FieldType::Secret, "TWITCH_OAUTH_TOKEN", "oauth:abc123", true, false},
    {"nick", "Nick", FieldType::Text, "", "duskwell", true, false},
    {"channels", "Channels", FieldType::List, "", "channel1, channel2", true, false},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_twitch_steps[] = {"Create a Twitch account for the bot", "Generate a chat OAuth token",
                                               "Enter the token, nick and channels below"};
constexpr ChannelField k_ntfy_fields[] = {
    {"topic", "Topic", FieldType::Text, "", "duskwell-alerts", true, false},
    {"server_url", "Server url", FieldType::Text, "", "https://ntfy.example.com", false, true},
    {"token_env", "Token", FieldType::Secret, "NTFY_TOKEN", "tk_abc123", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_ntfy_steps[] = {"Pick a topic name", "Subscribe to it in the ntfy app", "Enter it below"};
constexpr ChannelField k_gotify_fields[] = {
    {"server_url", "Server url", FieldType::Text, "", "https://gotify.example.com", true, false},
    {"app_token_env", "App token", FieldType::Secret, "GOTIFY_APP_TOKEN", "AbCdEf123", true, false},
    {"client_token_env", "Client token", FieldType::Secret, "GOTIFY_CLIENT_TOKEN", "CdEfGh456", true, false},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_gotify_steps[] = {"Create an application in Gotify for the app token",
                                               "Create a client for the client token",
                                               "Enter the server URL and both tokens below"};
constexpr ChannelField k_webhook_fields[] = {
    {"secret_env", "Secret", FieldType::Secret, "WEBHOOK_SECRET", "my-hmac-secret", true, false},
    {"listen_port", "Listen port", FieldType::Number, "", "8460", false, true},
    {"callback_url", "Callback url", FieldType::Text, "", "https://example.com/callback", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_webhook_steps[] = {"Enter an HMAC secret", "Click Save — that's it!"};
constexpr ChannelField k_mumble_fields[] = {
    {"host", "Host", FieldType::Text, "", "mumble.example.com", true, false},
    {"username", "Username", FieldType::Text, "", "duskwell", true, false},
    {"password_env", "Password", FieldType::Secret, "MUMBLE_PASSWORD", "••••••••", false, true},
    {"port", "Port", FieldType::Number, "", "64738", false, true},
    {"channel", "Channel", FieldType::Text, "", "Root", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_mumble_steps[] = {"Choose a Mumble server", "Pick a user name for the bot",
                                               "Enter them below"};
constexpr ChannelField k_wecom_fields[] = {
    {"corp_id", "Corp id", FieldType::Text, "", "ww1234567890abcdef", true, false},
    {"agent_id", "Agent id", FieldType::Text, "", "1000002", true, false},
    {"secret_env", "Secret", FieldType::Secret, "WECOM_SECRET", "abc123secret", true, false},
    {"token", "Token", FieldType::Text, "", "callback-token", false, true},
    {"encoding_aes_key", "Encoding aes key", FieldType::Text, "", "43-character AES key", false, true},
    {"webhook_port", "Webhook port", FieldType::Number, "", "8454", false, true},
    {"default_agent", "Default agent", FieldType::Text, "", "assistant", false, true},
};
constexpr std::string_view k_wecom_steps[] = {"Create an application in the WeCom admin console",
                                              "Copy the corp id, agent id and secret", "Enter them below"};
const ChannelMeta kRegistry[] = {
    {"telegram", "Telegram", "TG", "Telegram Bot API — long-polling adapter", "messaging", "Easy", "~2 min",
     "Paste your bot token from @BotFather", "form", k_telegram_fields, k_telegram_steps,
     "[channels.telegram]\nbot_token_env = \"TELEGRAM_BOT_TOKEN\"\n"},
    {"discord", "Discord", "DC", "Discord bot over the Gateway WebSocket", "messaging", "Easy", "~3 min",
     "Paste your bot token from the Discord Developer Portal", "form", k_discord_fields, k_discord_steps,
     "[channels.discord]\nbot_token_env = \"DISCORD_BOT_TOKEN\"\n"},
    {"slack", "Slack", "SL", "Slack app over Socket Mode", "messaging", "Medium", "~5 min",
     "Paste your app-level token and bot token", "form", k_slack_fields, k_slack_steps,
     "[channels.slack]\napp_token_env = \"SLACK_APP_TOKEN\"\nbot_token_env = \"SLACK_BOT_TOKEN\"\n"},
    {"whatsapp", "WhatsApp", "WA", "Connect your personal WhatsApp via QR scan", "messaging", "Easy", "~1 min",
     "Scan QR code with your phone — no developer account needed", "qr", k_whatsapp_fields, k_whatsapp_steps,
     "[channels.whatsapp]\naccess_token_env = \"WHATSAPP_ACCESS_TOKEN\"\nphone_number_id = \"\"\n"},
    {"signal", "Signal", "SG", "Signal through a signal-cli REST service", "messaging", "Medium", "~10 min",
     "Point at your signal-cli REST service and phone number", "form", k_signal_fields, k_signal_steps,
     "[channels.signal]\napi_url = \"http://localhost:8080\"\nphone_number = \"\"\n"},
    {"matrix", "Matrix", "MX", "Matrix client-server API sync adapter", "messaging", "Easy", "~3 min",
     "Paste an access token and your homeserver URL", "form", k_matrix_fields, k_matrix_steps,
     "[channels.matrix]\naccess_token_env = \"MATRIX_ACCESS_TOKEN\"\nhomeserver_url = "
     "\"https://matrix.example.org\"\n"},
    {"email", "Email", "EM", "E-mail over IMAP and SMTP", "messaging", "Easy", "~3 min",
     "Enter your mailbox and an app password", "form", k_email_fields, k_email_steps,
     "[channels.email]\nimap_host = \"imap.example.com\"\nsmtp_host = \"smtp.example.com\"\npassword_env = "
     "\"EMAIL_PASSWORD\"\n"},
    {"line", "LINE", "LN", "LINE Messaging API webhook adapter", "messaging", "Easy", "~3 min",
     "Paste your channel secret and access token", "form", k_line_fields, k_line_steps,
     "[channels.line]\nchannel_secret_env = \"LINE_CHANNEL_SECRET\"\naccess_token_env = "
     "\"LINE_CHANNEL_ACCESS_TOKEN\"\n"},
    {"viber", "Viber", "VB", "Viber bot webhook adapter", "messaging", "Easy", "~2 min",
     "Paste your Viber bot auth token", "form", k_viber_fields, k_viber_steps,
     "[channels.viber]\nauth_token_env = \"VIBER_AUTH_TOKEN\"\n"},
    {"messenger", "Messenger", "FB", "Facebook Messenger page webhook adapter", "messaging", "Medium", "~10 min",
     "Paste your page access token", "form", k_messenger_fields, k_messenger_steps,
     "[channels.messenger]\npage_token_env = \"MESSENGER_PAGE_TOKEN\"\n"},
    {"threema", "Threema", "3M", "Threema Gateway webhook adapter", "messaging", "Easy", "~3 min",
     "Enter your Threema Gateway id and secret", "form", k_threema_fields, k_threema_steps,
     "[channels.threema]\nthreema_id = \"\"\nsecret_env = \"THREEMA_SECRET\"\n"},
    {"keybase", "Keybase", "KB", "Keybase chat API adapter", "messaging", "Easy", "~3 min",
     "Enter the bot's user name and paper key", "form", k_keybase_fields, k_keybase_steps,
     "[channels.keybase]\nusername = \"duskwell_bot\"\npaperkey_env = \"KEYBASE_PAPERKEY\"\n"},
    {"reddit", "Reddit", "RD", "Reddit script-app adapter", "social", "Medium", "~5 min",
     "Enter your Reddit app credentials", "form", k_reddit_fields, k_reddit_steps,
     "[channels.reddit]\nclient_id = \"\"\nclient_secret_env = \"REDDIT_CLIENT_SECRET\"\nusername = "
     "\"duskwell_bot\"\npassword_env = \"REDDIT_PASSWORD\"\n"},
    {"mastodon", "Mastodon", "MA", "Mastodon streaming adapter", "social", "Easy", "~2 min",
     "Paste an access token from your instance", "form", k_mastodon_fields, k_mastodon_steps,
     "[channels.mastodon]\ninstance_url = \"https://mastodon.example\"\naccess_token_env = "
     "\"MASTODON_ACCESS_TOKEN\"\n"},
    {"bluesky", "Bluesky", "BS", "Bluesky AT Protocol adapter", "social", "Easy", "~1 min",
     "Enter your handle and an app password", "form", k_bluesky_fields, k_bluesky_steps,
     "[channels.bluesky]\nidentifier = \"duskwell.bsky.social\"\napp_password_env = \"BLUESKY_APP_PASSWORD\"\n"},
    {"linkedin", "LinkedIn", "LI", "LinkedIn organization messaging adapter", "social", "Hard", "~15 min",
     "Paste an access token and your organization id", "form", k_linkedin_fields, k_linkedin_steps,
     "[channels.linkedin]\naccess_token_env = \"LINKEDIN_ACCESS_TOKEN\"\norganization_id = \"\"\n"},
    {"nostr", "Nostr", "NS", "Nostr relay adapter", "social", "Easy", "~2 min", "Paste the bot's private key", "form",
     k_nostr_fields, k_nostr_steps, "[channels.nostr]\nprivate_key_env = \"NOSTR_PRIVATE_KEY\"\n"},
    {"teams", "Microsoft Teams", "MS", "Microsoft Teams Bot Framework adapter", "enterprise", "Medium", "~10 min",
     "Enter your bot's app id and password", "form", k_teams_fields, k_teams_steps,
     "[channels.teams]\napp_id = \"\"\napp_password_env = \"TEAMS_APP_PASSWORD\"\n"},
    {"mattermost", "Mattermost", "MM", "Mattermost WebSocket adapter", "enterprise", "Easy", "~2 min",
     "Enter your server URL and a bot token", "form", k_mattermost_fields, k_mattermost_steps,
     "[channels.mattermost]\nserver_url = \"https://mattermost.example.com\"\ntoken_env = \"MATTERMOST_TOKEN\"\n"},
    {"google_chat", "Google Chat", "GC",
     "Google Chat service account adapter (requires Google Workspace + service account JSON key with Chat API enabled)",
     "enterprise", "Hard", "~20 min", "Paste your service account's JSON key", "form", k_google_chat_fields,
     k_google_chat_steps, "[channels.google_chat]\nservice_account_env = \"GOOGLE_CHAT_SERVICE_ACCOUNT\"\n"},
    {"webex", "Webex", "WX", "Webex bot adapter", "enterprise", "Easy", "~2 min", "Paste your Webex bot token", "form",
     k_webex_fields, k_webex_steps, "[channels.webex]\nbot_token_env = \"WEBEX_BOT_TOKEN\"\n"},
    {"feishu", "Feishu/Lark", "FS", "Feishu/Lark Open Platform adapter (supports China & International)", "enterprise",
     "Easy", "~3 min", "Enter your app id and app secret", "form", k_feishu_fields, k_feishu_steps,
     "[channels.feishu]\napp_id = \"\"\napp_secret_env = \"FEISHU_APP_SECRET\"\nregion = \"cn\"\nmode = "
     "\"websocket\"\n"},
    {"dingtalk", "DingTalk", "DT", "DingTalk robot webhook adapter", "enterprise", "Easy", "~3 min",
     "Paste your robot's access token and signing secret", "form", k_dingtalk_fields, k_dingtalk_steps,
     "[channels.dingtalk]\naccess_token_env = \"DINGTALK_ACCESS_TOKEN\"\nsecret_env = \"DINGTALK_SECRET\"\n"},
    {"dingtalk_stream", "DingTalk Stream", "DS", "DingTalk Stream mode adapter", "enterprise", "Easy", "~5 min",
     "Paste your app key and app secret", "form", k_dingtalk_stream_fields, k_dingtalk_stream_steps,
     "[channels.dingtalk_stream]\napp_key_env = \"DINGTALK_APP_KEY\"\napp_secret_env = \"DINGTALK_APP_SECRET\"\n"},
    {"pumble", "Pumble", "PB", "Pumble bot webhook adapter", "enterprise", "Easy", "~1 min",
     "Paste your Pumble bot token", "form", k_pumble_fields, k_pumble_steps,
     "[channels.pumble]\nbot_token_env = \"PUMBLE_BOT_TOKEN\"\n"},
    {"flock", "Flock", "FL", "Flock bot webhook adapter", "enterprise", "Easy", "~1 min", "Paste your Flock bot token",
     "form", k_flock_fields, k_flock_steps, "[channels.flock]\nbot_token_env = \"FLOCK_BOT_TOKEN\"\n"},
    {"twist", "Twist", "TW", "Twist REST polling adapter", "enterprise", "Easy", "~2 min",
     "Paste your Twist token and workspace id", "form", k_twist_fields, k_twist_steps,
     "[channels.twist]\ntoken_env = \"TWIST_TOKEN\"\nworkspace_id = \"\"\n"},
    {"zulip", "Zulip", "ZL", "Zulip event-queue adapter", "enterprise", "Easy", "~2 min",
     "Enter your server, bot e-mail and API key", "form", k_zulip_fields, k_zulip_steps,
     "[channels.zulip]\nserver_url = \"https://zulip.example.com\"\nbot_email = \"\"\napi_key_env = "
     "\"ZULIP_API_KEY\"\n"},
    {"irc", "IRC", "IR", "IRC client adapter", "developer", "Easy", "~2 min", "Enter a server and a nick", "form",
     k_irc_fields, k_irc_steps, "[channels.irc]\nserver = \"irc.libera.chat\"\nnick = \"duskwell\"\n"},
    {"xmpp", "XMPP/Jabber", "XM",
     "XMPP adapter (coming soon: the protocol library is not yet integrated; the configuration is saved but the "
     "connection will not start)",
     "developer", "Hard", "~10 min", "XMPP support is not yet active. Config is saved for when the integration ships.",
     "form", k_xmpp_fields, k_xmpp_steps, "[channels.xmpp]\njid = \"\"\npassword_env = \"XMPP_PASSWORD\"\n"},
    {"gitter", "Gitter", "GT", "Gitter streaming adapter", "developer", "Easy", "~2 min",
     "Paste your Gitter token and room id", "form", k_gitter_fields, k_gitter_steps,
     "[channels.gitter]\ntoken_env = \"GITTER_TOKEN\"\nroom_id = \"\"\n"},
    {"discourse", "Discourse", "DS", "Discourse forum adapter", "developer", "Easy", "~2 min",
     "Enter your forum URL and an API key", "form", k_discourse_fields, k_discourse_steps,
     "[channels.discourse]\nbase_url = \"https://forum.example.com\"\napi_key_env = \"DISCOURSE_API_KEY\"\n"},
    {"revolt", "Revolt", "RV", "Revolt bot adapter", "developer", "Easy", "~1 min", "Paste your Revolt bot token",
     "form", k_revolt_fields, k_revolt_steps, "[channels.revolt]\nbot_token_env = \"REVOLT_BOT_TOKEN\"\n"},
    {"guilded", "Guilded", "GD", "Guilded bot adapter", "developer", "Easy", "~1 min", "Paste your Guilded bot token",
     "form", k_guilded_fields, k_guilded_steps, "[channels.guilded]\nbot_token_env = \"GUILDED_BOT_TOKEN\"\n"},
    {"nextcloud", "Nextcloud Talk", "NC", "Nextcloud Talk polling adapter", "developer", "Easy", "~2 min",
     "Enter your server URL and a token", "form", k_nextcloud_fields, k_nextcloud_steps,
     "[channels.nextcloud]\nserver_url = \"https://cloud.example.com\"\ntoken_env = \"NEXTCLOUD_TOKEN\"\n"},
    {"rocketchat", "Rocket.Chat", "RC", "Rocket.Chat REST polling adapter", "developer", "Easy", "~2 min",
     "Enter your server URL, user id and token", "form", k_rocketchat_fields, k_rocketchat_steps,
     "[channels.rocketchat]\nserver_url = \"https://chat.example.com\"\ntoken_env = \"ROCKETCHAT_TOKEN\"\nuser_id = "
     "\"\"\n"},
    {"twitch", "Twitch", "TV", "Twitch chat (IRC) adapter", "developer", "Easy", "~2 min",
     "Paste an OAuth token and enter the bot's nick", "form", k_twitch_fields, k_twitch_steps,
     "[channels.twitch]\noauth_token_env = \"TWITCH_OAUTH_TOKEN\"\nnick = \"duskwell\"\n"},
    {"ntfy", "ntfy", "NF", "ntfy topic adapter", "notifications", "Easy", "~1 min", "Enter a topic name", "form",
     k_ntfy_fields, k_ntfy_steps, "[channels.ntfy]\ntopic = \"\"\n"},
    {"gotify", "Gotify", "GF", "Gotify server adapter", "notifications", "Easy", "~2 min",
     "Enter your server URL and tokens", "form", k_gotify_fields, k_gotify_steps,
     "[channels.gotify]\nserver_url = \"https://gotify.example.com\"\napp_token_env = "
     "\"GOTIFY_APP_TOKEN\"\nclient_token_env = \"GOTIFY_CLIENT_TOKEN\"\n"},
    {"webhook", "Webhook", "WH", "Generic HMAC-signed webhook adapter", "notifications", "Easy", "~1 min",
     "Set the HMAC secret callers sign with", "form", k_webhook_fields, k_webhook_steps,
     "[channels.webhook]\nsecret_env = \"WEBHOOK_SECRET\"\n"},
    {"mumble", "Mumble", "MB", "Mumble text chat adapter", "notifications", "Easy", "~2 min",
     "Enter your server host and a user name", "form", k_mumble_fields, k_mumble_steps,
     "[channels.mumble]\nhost = \"\"\nusername = \"duskwell\"\n"},
    {"wecom", "WeCom", "WC", "WeCom (WeChat Work) application adapter", "messaging", "Easy", "~3 min",
     "Enter your corp id, agent id and secret", "form", k_wecom_fields, k_wecom_steps,
     "[channels.wecom]\ncorp_id = \"\"\nagent_id = \"\"\nsecret_env = \"WECOM_SECRET\"\n"},
};

// Text fields that hold a secret inline in config.toml: shown as set or not, never by value.
bool inline_secret(std::string_view key) {
  return key == "token" || key == "encoding_aes_key" || key == "verification_token";
}

bool env_has_value(std::string_view name) {
  auto value = types::process_env(std::string(name));
  return value && !value->empty();
}

}  // namespace

std::string_view field_type_name(FieldType t) {
  switch (t) {
    case FieldType::Secret:
      return "secret";
    case FieldType::Number:
      return "number";
    case FieldType::List:
      return "list";
    case FieldType::Text:
      break;
  }
  return "text";
}

std::span<const ChannelMeta> channel_registry() { return kRegistry; }

const ChannelMeta* find_channel(std::string_view name) {
  for (const auto& meta : kRegistry)
    if (meta.name == name) return &meta;
  return nullptr;
}

bool is_channel_configured(const types::ChannelsConfig& channels, std::string_view name) {
  if (!find_channel(name)) return false;
  return with_channel_record(channels, name, [](std::string_view, const auto&) {});
}

std::optional<nlohmann::json> channel_config_values(const types::ChannelsConfig& channels, std::string_view name) {
  if (!find_channel(name)) return std::nullopt;
  std::optional<nlohmann::json> out;
  with_channel_record(channels, name, [&](std::string_view, const auto& record) { out = base::to_json_value(record); });
  return out;
}

nlohmann::json build_field_json(const ChannelField& field, const std::optional<nlohmann::json>& values) {
  nlohmann::json out{{"key", field.key},
                     {"label", field.label},
                     {"type", field_type_name(field.field_type)},
                     {"env_var", field.env_var.empty() ? nlohmann::json() : nlohmann::json(field.env_var)},
                     {"required", field.required},
                     {"advanced", field.advanced},
                     {"placeholder", field.placeholder},
                     {"has_value", !field.env_var.empty() && env_has_value(field.env_var)}};
  if (!field.env_var.empty() || !values || !values->is_object()) return out;
  auto it = values->find(std::string(field.key));
  if (it == values->end()) return out;
  const nlohmann::json& stored = *it;
  out["has_value"] = !stored.is_null() && !(stored.is_string() && stored.get_ref<const std::string&>().empty());
  if (inline_secret(field.key)) return out;
  if (field.field_type == FieldType::List && stored.is_array()) {
    std::string joined;
    for (const auto& item : stored)
      if (item.is_string()) joined += (joined.empty() ? "" : ", ") + item.get<std::string>();
    out["value"] = joined;
  } else {
    out["value"] = stored;
  }
  return out;
}

}  // namespace kestovan::api
