#include <initializer_list>

#include "kestovan/base/utf8.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::types {
namespace {

class Checker {
 public:
  Checker(const EnvLookup& env, std::vector<std::string>& out) : env_(env), out_(out) {}

  // A variable is missing when unset, not valid UTF-8, or empty. Only its name is shown.
  bool missing(const std::string& name) const {
    auto v = env_(name);
    return !v || v->empty() || !base::utf8::is_valid(*v);
  }

  template <class R>
  void platform(const std::optional<R>& rec, std::string_view label, std::initializer_list<std::string R::*> fields) {
    if (!rec) return;
    for (auto f : fields) {
      const std::string& name = (*rec).*f;
      if (missing(name)) out_.push_back(std::string(label) + " configured but " + name + " is not set");
    }
  }

  void search(std::string_view label, const std::string& name) {
    if (missing(name)) out_.push_back(std::string(label) + " search selected but " + name + " is not set");
  }

 private:
  const EnvLookup& env_;
  std::vector<std::string>& out_;
};

}  // namespace

std::vector<std::string> KernelConfig::validate() const { return validate(process_env); }

std::vector<std::string> KernelConfig::validate(const EnvLookup& env) const {
  std::vector<std::string> out;
  Checker c(env, out);
  const auto& ch = channels;

  c.platform(ch.telegram, "Telegram", {&TelegramConfig::bot_token_env});
  c.platform(ch.discord, "Discord", {&DiscordConfig::bot_token_env});
  c.platform(ch.slack, "Slack", {&SlackConfig::app_token_env, &SlackConfig::bot_token_env});
  c.platform(ch.whatsapp, "WhatsApp", {&WhatsAppConfig::access_token_env});
  c.platform(ch.matrix, "Matrix", {&MatrixConfig::access_token_env});
  c.platform(ch.email, "Email", {&EmailConfig::password_env});
  c.platform(ch.teams, "Teams", {&TeamsConfig::app_password_env});
  c.platform(ch.mattermost, "Mattermost", {&MattermostConfig::token_env});
  c.platform(ch.zulip, "Zulip", {&ZulipConfig::api_key_env});
  c.platform(ch.twitch, "Twitch", {&TwitchConfig::oauth_token_env});
  c.platform(ch.rocketchat, "Rocket.Chat", {&RocketChatConfig::token_env});
  c.platform(ch.google_chat, "Google Chat", {&GoogleChatConfig::service_account_env});
  c.platform(ch.xmpp, "XMPP", {&XmppConfig::password_env});
  c.platform(ch.line, "LINE", {&LineConfig::access_token_env});
  c.platform(ch.viber, "Viber", {&ViberConfig::auth_token_env});
  c.platform(ch.messenger, "Messenger", {&MessengerConfig::page_token_env});
  c.platform(ch.reddit, "Reddit", {&RedditConfig::client_secret_env});
  c.platform(ch.mastodon, "Mastodon", {&MastodonConfig::access_token_env});
  c.platform(ch.bluesky, "Bluesky", {&BlueskyConfig::app_password_env});
  c.platform(ch.feishu, "Feishu", {&FeishuConfig::app_secret_env});
  c.platform(ch.revolt, "Revolt", {&RevoltConfig::bot_token_env});
  c.platform(ch.nextcloud, "Nextcloud", {&NextcloudConfig::token_env});
  c.platform(ch.guilded, "Guilded", {&GuildedConfig::bot_token_env});
  c.platform(ch.keybase, "Keybase", {&KeybaseConfig::paperkey_env});
  c.platform(ch.threema, "Threema", {&ThreemaConfig::secret_env});
  c.platform(ch.nostr, "Nostr", {&NostrConfig::private_key_env});
  c.platform(ch.webex, "Webex", {&WebexConfig::bot_token_env});
  c.platform(ch.pumble, "Pumble", {&PumbleConfig::bot_token_env});
  c.platform(ch.flock, "Flock", {&FlockConfig::bot_token_env});
  c.platform(ch.twist, "Twist", {&TwistConfig::token_env});
  c.platform(ch.mumble, "Mumble", {&MumbleConfig::password_env});
  c.platform(ch.dingtalk, "DingTalk", {&DingTalkConfig::access_token_env});
  c.platform(ch.dingtalk_stream, "DingTalk Stream",
             {&DingTalkStreamConfig::app_key_env, &DingTalkStreamConfig::app_secret_env});
  c.platform(ch.discourse, "Discourse", {&DiscourseConfig::api_key_env});
  c.platform(ch.gitter, "Gitter", {&GitterConfig::token_env});
  // ntfy works without a token: an empty name means none is used.
  if (ch.ntfy && !ch.ntfy->token_env.empty()) c.platform(ch.ntfy, "ntfy", {&NtfyConfig::token_env});
  c.platform(ch.gotify, "Gotify", {&GotifyConfig::app_token_env});
  c.platform(ch.webhook, "Webhook", {&WebhookConfig::secret_env});
  c.platform(ch.linkedin, "LinkedIn", {&LinkedInConfig::access_token_env});

  switch (web.search_provider) {
    case SearchProvider::Brave:
      c.search("Brave", web.brave.api_key_env);
      break;
    case SearchProvider::Tavily:
      c.search("Tavily", web.tavily.api_key_env);
      break;
    case SearchProvider::Perplexity:
      c.search("Perplexity", web.perplexity.api_key_env);
      break;
    case SearchProvider::Searxng:
      if (web.searxng.url.empty()) out.emplace_back("Searxng search selected but searxng.url is not configured");
      break;
    case SearchProvider::DuckDuckGo:
    case SearchProvider::Auto:
      break;
  }

  if (conversation_telemetry.enabled)
    out.emplace_back(
        "conversation_telemetry is enabled \u2014 local SQLite will retain prompts, tool I/O, and errors; "
        "protect the database file like any sensitive log.");
  return out;
}

}  // namespace kestovan::types
