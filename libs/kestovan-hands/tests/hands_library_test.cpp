#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/hands/bundled.hpp"
#include "kestovan/hands/hands.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::hands {
namespace {

namespace fs = std::filesystem;
using Config = std::map<std::string, nlohmann::json>;

void write_program(const fs::path& path, std::string_view script, bool executable = true) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << script;
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// ---- built-in hands ---------------------------------------------------------------------

struct BuiltinFacts {
  std::string_view id, name;
  HandCategory category;
  std::vector<std::pair<RequirementType, std::string_view>> requires_;
  std::uint32_t max_tokens;
  float temperature;
  std::uint32_t max_iterations;
  std::size_t metrics, tools, settings;
};

TEST(BuiltinHands, ElevenHandsLoadWithTheirFixedFacts) {
  const std::vector<BuiltinFacts> facts = {
      {"clip", "Clip Hand", HandCategory::Content,
       {{RequirementType::Binary, "ffmpeg"}, {RequirementType::Binary, "ffprobe"}, {RequirementType::Binary, "yt-dlp"}},
       8192, 0.4f, 40, 5, 10, 9},
      {"lead", "Lead Hand", HandCategory::Data, {}, 16384, 0.3f, 50, 4, 17, 9},
      {"collector", "Collector Hand", HandCategory::Data, {}, 16384, 0.3f, 60, 4, 17, 8},
      {"predictor", "Predictor Hand", HandCategory::Data, {}, 16384, 0.5f, 60, 4, 17, 10},
      {"researcher", "Researcher Hand", HandCategory::Productivity, {}, 16384, 0.3f, 25, 4, 17, 8},
      {"twitter", "Twitter Hand", HandCategory::Communication, {{RequirementType::ApiKey, "TWITTER_BEARER_TOKEN"}},
       16384, 0.7f, 50, 4, 17, 11},
      {"browser", "Browser Hand", HandCategory::Productivity,
       {{RequirementType::Binary, "python3"}, {RequirementType::Binary, "chromium"}}, 16384, 0.3f, 60, 3, 27, 7},
      {"trader", "Trading Hand", HandCategory::Data, {}, 16384, 0.3f, 80, 10, 17, 12},
      {"infisical-sync", "Infisical Sync Hand", HandCategory::Security,
       {{RequirementType::EnvVar, "INFISICAL_URL"},
        {RequirementType::EnvVar, "INFISICAL_CLIENT_ID"},
        {RequirementType::EnvVar, "INFISICAL_CLIENT_SECRET"}},
       8192, 0.1f, 40, 6, 18, 4},
      {"coding-feature", "Coding Feature Mission", HandCategory::Productivity, {}, 8192, 0.2f, 40, 1, 15, 0},
      {"research-synthesis", "Research Synthesis Mission", HandCategory::Productivity, {}, 16384, 0.3f, 30, 1, 13, 0},
  };
  const auto& bundled = bundled::bundled_hands();
  ASSERT_EQ(bundled.size(), facts.size());

  test::LogCapture validate_log("kestovan_hands::validate");
  test::LogCapture registry_log("kestovan_hands::registry");
  HandRegistry registry;
  EXPECT_EQ(registry.load_bundled(), 11u);
  EXPECT_EQ(validate_log.count("warning HAND.toml missing schema_version; assuming legacy format."), 11u);
  EXPECT_EQ(registry_log.count("info Loaded bundled hand hand="), 11u);

  std::size_t emoji_icons = 0;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const BuiltinFacts& f = facts[i];
    SCOPED_TRACE(std::string(f.id));
    EXPECT_EQ(bundled[i].id, f.id);
    auto def = registry.get_definition(f.id);
    ASSERT_TRUE(def);
    EXPECT_EQ(def->name, f.name);
    EXPECT_EQ(def->category, f.category);
    EXPECT_EQ(def->origin, HandOrigin::Builtin);
    EXPECT_FALSE(def->schema_version);
    ASSERT_EQ(def->requires_.size(), f.requires_.size());
    for (std::size_t r = 0; r < f.requires_.size(); ++r) {
      EXPECT_EQ(def->requires_[r].requirement_type, f.requires_[r].first);
      EXPECT_EQ(def->requires_[r].check_value, f.requires_[r].second);
    }
    EXPECT_EQ(def->agent.max_tokens, f.max_tokens);
    EXPECT_FLOAT_EQ(def->agent.temperature, f.temperature);
    EXPECT_EQ(def->agent.max_iterations, f.max_iterations);
    EXPECT_EQ(def->agent.heartbeat_interval_secs.has_value(), f.id == "researcher");
    EXPECT_EQ(def->agent.module, "builtin:chat");
    EXPECT_EQ(def->agent.provider, "default");
    EXPECT_EQ(def->agent.model, "default");
    EXPECT_EQ(def->dashboard.metrics.size(), f.metrics);
    EXPECT_EQ(def->tools.size(), f.tools);
    EXPECT_EQ(def->tools.back(), "mcp_*");
    EXPECT_EQ(def->settings.size(), f.settings);
    EXPECT_EQ(base::utf8::char_count(def->icon), 1u);
    if (static_cast<unsigned char>(def->icon[0]) >= 0x80) ++emoji_icons;
    ASSERT_TRUE(def->skill_content);
    EXPECT_EQ(def->skill_content->starts_with("---\nname: "), i < 9);
    EXPECT_GE(def->agent.system_prompt.size(), 450u);
  }
  EXPECT_EQ(emoji_icons, 10u);
  EXPECT_EQ(registry.get_definition("researcher")->agent.heartbeat_interval_secs, 120u);

  // The settings with their fixed kinds and defaults, and the options with conditions.
  const auto trader = *registry.get_definition("trader");
  EXPECT_EQ(trader.settings[7].key, "watchlist");
  EXPECT_EQ(trader.settings[7].default_value, "SPY,QQQ,AAPL,MSFT,NVDA,BTC,ETH");
  EXPECT_EQ(trader.settings[9].env_var, "ALPACA_API_KEY");
  EXPECT_EQ(trader.settings[11].setting_type, HandSettingType::Toggle);
  const auto clip = *registry.get_definition("clip");
  ASSERT_EQ(clip.settings[0].options.size(), 5u);
  EXPECT_EQ(clip.settings[0].options[1].binary, "whisper");
  EXPECT_EQ(clip.settings[0].options[4].provider_env, "DEEPGRAM_API_KEY");
  EXPECT_EQ(clip.settings[1].options[3].provider_env, "ELEVENLABS_API_KEY");
  EXPECT_TRUE(registry.get_definition("browser")->requires_[1].optional);

  // A second load replaces each definition and counts them again.
  EXPECT_EQ(registry.load_bundled(), 11u);
  EXPECT_EQ(registry.list_definitions().size(), 11u);
}

// ---- content installs -------------------------------------------------------------------

constexpr std::string_view kHand = R"(
id = "scout"
name = "Scout"
description = "Looks around"
category = "data"
[[settings]]
key = "api_token"
label = "API token"
setting_type = "text"
[[settings]]
key = "region"
label = "Region"
setting_type = "text"
[[settings]]
key = "service_password"
label = "Password feeding a variable"
setting_type = "text"
env_var = "SCOUT_PASS"
[agent]
name = "scout-hand"
description = "Scout agent"
system_prompt = "You scout."
)";

TEST(HandContent, InstallRefusesAKnownIdAndUpsertReplacesIt) {
  test::LogCapture log("kestovan_hands::registry");
  HandRegistry registry;
  auto first = registry.install_from_content(kHand, "");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->origin, HandOrigin::Installed);
  EXPECT_FALSE(first->skill_content);
  EXPECT_EQ(registry.install_from_content(kHand, "x").error().text,
            "Hand already active: Hand 'scout' already registered");
  auto again = registry.upsert_from_content(kHand, "x");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skill_content, "x");
  EXPECT_TRUE(log.has("info Updated hand from content hand=scout name=Scout"));
  EXPECT_TRUE(registry.upsert_from_content("id = 1", "").error().text.starts_with("TOML parse error: "));
}

// ---- secret settings ----------------------------------------------------------------------

TEST(HandSecrets, CredentialSettingsAreNamedAndNeverShownInThePrompt) {
  struct Case {
    std::string key;
    HandSettingType type;
    std::optional<std::string> env_var;
    bool secret;
    std::string env_name;
  };
  const std::vector<Case> cases = {
      {"alpaca_api_key", HandSettingType::Text, "ALPACA_API_KEY", true, "ALPACA_API_KEY"},
      {"telegram_bot_token", HandSettingType::Text, std::nullopt, true, "TELEGRAM_BOT_TOKEN"},
      {"client_secret", HandSettingType::Text, std::nullopt, true, "CLIENT_SECRET"},
      {"anything", HandSettingType::Text, "FEEDS_ME", true, "FEEDS_ME"},
      {"keyword", HandSettingType::Text, std::nullopt, false, ""},
      {"monkey", HandSettingType::Text, std::nullopt, false, ""},
      {"telegram_chat_id", HandSettingType::Text, std::nullopt, false, ""},
      {"api_key_mode", HandSettingType::Select, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    HandSetting s{c.key, "L", "", c.type, "", {}, c.env_var};
    EXPECT_EQ(is_secret_setting(s), c.secret);
    if (c.secret) {
      EXPECT_EQ(secret_setting_env_name(s), c.env_name);
    }
  }

  auto def = parse_hand_toml(kHand);
  ASSERT_TRUE(def);
  const ResolvedSettings r = resolve_settings(
      def->settings, Config{{"api_token", "tok-123"}, {"region", "eu"}, {"service_password", "hunter2"}});
  EXPECT_EQ(r.prompt_block,
            "## User Configuration\n\n- API token: set\n- Region: eu\n- Password feeding a variable: set");
  EXPECT_EQ(r.env_vars, (std::vector<std::string>{"API_TOKEN", "SCOUT_PASS"}));
  // An empty secret adds neither a line nor a variable.
  EXPECT_EQ(resolve_settings(def->settings, Config{{"api_token", ""}}).prompt_block, "");
}

TEST(HandSecrets, TheStateFileKeepsSecretsOnlyWhenAskedAndIsOwnerOnly) {
  test::TempDir dir;
  const fs::path state = dir / "hand_state.json";
  HandRegistry registry;
  ASSERT_TRUE(registry.install_from_content(kHand, ""));
  EXPECT_FALSE(registry.holds_secret_values());
  auto inst = registry.activate("scout", Config{{"api_token", "tok-123"}, {"region", "eu"}});
  ASSERT_TRUE(inst);
  EXPECT_TRUE(registry.holds_secret_values());
  const auto agent = types::AgentId::from_str("6f2b1c1e-8f9a-4c9e-9a61-2f7b0e8d4a11");
  ASSERT_TRUE(agent);
  ASSERT_TRUE(registry.set_agent(inst->instance_id, *agent));

  // A file that stood there readable by others is replaced by an owner-only one.
  std::ofstream(state) << "[]";
  fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  ASSERT_TRUE(registry.persist_state(state));
  auto text = base::read_file(state);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("tok-123"), std::string::npos);
  EXPECT_EQ(*text,
            "[\n  {\n    \"agent_id\": \"6f2b1c1e-8f9a-4c9e-9a61-2f7b0e8d4a11\",\n    \"config\": {\n      \"region\": "
            "\"eu\"\n    },\n    \"hand_id\": \"scout\"\n  }\n]");
  struct stat st{};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(registry.persist_state(state, SecretSettings::Keep));
  // A restart: a fresh registry reads back what the last one saved.
  const auto saved = HandRegistry::load_state(state);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].hand_id, "scout");
  EXPECT_EQ(saved[0].agent_id, agent);
  EXPECT_EQ(saved[0].config.at("api_token"), "tok-123");
  EXPECT_FALSE(fs::exists(base::tmp_sibling(state)));

  // A paused instance is not saved.
  ASSERT_TRUE(registry.pause(inst->instance_id));
  ASSERT_TRUE(registry.persist_state(state));
  EXPECT_EQ(base::read_file(state).value(), "[]");
}

// ---- requirement checks ----------------------------------------------------------------

class HandProbes : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path bin_a = dir / "a";
  fs::path bin_b = dir / "b";
  test::EnvGuard path_guard{"PATH", (bin_a.string() + ":" + bin_b.string())};
  test::EnvGuard home_guard{"HOME", (dir / "home").string()};
  test::EnvGuard chrome_guard{"CHROME_PATH", std::nullopt};
  test::EnvGuard chromium_guard{"CHROMIUM_PATH", std::nullopt};
};

TEST_F(HandProbes, TheSearchPathFindsRegularFilesOnlyAndEmptyPiecesMeanTheCurrentFolder) {
  write_program(bin_b / "tool", "not executable", false);
  fs::create_directories(bin_a / "folder");
  EXPECT_TRUE(registry::which_binary("tool"));
  EXPECT_FALSE(registry::which_binary("folder"));
  EXPECT_FALSE(registry::which_binary("absent"));

  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  std::ofstream(dir / "here") << "x";
  for (const std::string& path : std::vector<std::string>{bin_a.string(), ":" + bin_a.string(), bin_a.string() + ":", bin_a.string() + "::"}) {
    test::EnvGuard p("PATH", path);
    EXPECT_EQ(registry::which_binary("here"), path != bin_a.string()) << path;
  }
  {
    test::EnvGuard unset("PATH", std::nullopt);
    EXPECT_TRUE(registry::which_binary("here"));
  }
  fs::current_path(cwd);
}

TEST_F(HandProbes, PythonThreeIsAskedForItsVersionAndPythonIsTheFallback) {
  const HandRequirement req{"py", "Python", RequirementType::Binary, "python3", std::nullopt, false, std::nullopt};
  write_program(bin_a / "python3", "#!/bin/sh\necho 'Python 3.11.2' >&2\nexit 0\n");
  EXPECT_TRUE(registry::check_requirement(req));

  write_program(bin_a / "python3", "#!/bin/sh\necho 'Python 2.7.18'\nexit 0\n");
  EXPECT_FALSE(registry::check_requirement(req));
  write_program(bin_b / "python", "#!/bin/sh\necho 'Python 3.9.0'\n");
  EXPECT_TRUE(registry::check_requirement(req));

  // Whatever they print, failing interpreters do not count.
  write_program(bin_a / "python3", "#!/bin/sh\necho 'Python 3.11.2'\nexit 1\n");
  write_program(bin_b / "python", "#!/bin/sh\necho 'Python 3.9.0'\nexit 2\n");
  EXPECT_FALSE(registry::check_requirement(req));
  EXPECT_FALSE(registry::run_returns_python3("no-such-python"));
}

TEST_F(HandProbes, ChromiumHasItsFallbacksAndVariablesMustBeNonEmpty) {
  const HandRequirement chromium{"c", "C", RequirementType::Binary, "chromium", std::nullopt, true, std::nullopt};
  EXPECT_FALSE(registry::check_requirement(chromium));
  const fs::path cache = dir / "home" / ".cache" / "ms-playwright";
  fs::create_directories(cache);
  std::ofstream(cache / "chromium-1091") << "a file is not a browser";
  EXPECT_FALSE(registry::check_requirement(chromium));
  fs::remove(cache / "chromium-1091");
  fs::create_directories(cache / "chromium-1091");
  EXPECT_TRUE(registry::check_requirement(chromium));
  fs::remove_all(cache);
  {
    write_program(dir / "chrome-bin", "x", false);
    test::EnvGuard chrome("CHROME_PATH", (dir / "chrome-bin").string());
    EXPECT_TRUE(registry::check_requirement(chromium));
  }
  write_program(bin_b / "google-chrome-stable", "x");
  EXPECT_TRUE(registry::check_requirement(chromium));

  const HandRequirement key{"k", "K", RequirementType::ApiKey, "HANDS_TEST_KEY", std::nullopt, false, std::nullopt};
  {
    test::EnvGuard empty("HANDS_TEST_KEY", "");
    EXPECT_FALSE(registry::check_requirement(key));
  }
  test::EnvGuard set("HANDS_TEST_KEY", "v");
  EXPECT_TRUE(registry::check_requirement(key));
}

TEST_F(HandProbes, OptionsNeedTheirVariableAndProgram) {
  test::EnvGuard gemini("GEMINI_API_KEY", std::nullopt);
  test::EnvGuard google("GOOGLE_API_KEY", std::nullopt);
  EXPECT_FALSE(registry::check_option_available("GEMINI_API_KEY", std::nullopt));
  {
    test::EnvGuard g("GOOGLE_API_KEY", "k");
    EXPECT_TRUE(registry::check_option_available("GEMINI_API_KEY", std::nullopt));
    EXPECT_FALSE(registry::check_option_available("GEMINI_API_KEY", std::string("whisper")));
    write_program(bin_a / "whisper", "#!/bin/sh\n");
    EXPECT_TRUE(registry::check_option_available("GEMINI_API_KEY", std::string("whisper")));
  }
  EXPECT_TRUE(registry::check_option_available(std::nullopt, std::nullopt));

  HandRegistry registry;
  registry.load_bundled();
  auto settings = registry.check_settings_availability("clip");
  ASSERT_TRUE(settings);
  const nlohmann::json stt = (*settings)[0].to_json();
  EXPECT_EQ(stt["setting_type"], "select");
  EXPECT_EQ(stt["options"][1]["binary"], "whisper");
  EXPECT_EQ(stt["options"][1]["available"], true);
  EXPECT_EQ(stt["options"][2]["available"], false);
  EXPECT_TRUE(stt["options"][0]["provider_env"].is_null());
  EXPECT_EQ(registry.check_settings_availability("ghost").error().text, "Hand not found: ghost");
}

TEST_F(HandProbes, ReadinessCountsRequiredAndOptionalRequirements) {
  HandRegistry registry;
  registry.load_bundled();
  write_program(bin_a / "python3", "#!/bin/sh\necho 'Python 3.12.1'\n");
  auto browser = registry.readiness("browser");
  ASSERT_TRUE(browser);
  EXPECT_TRUE(browser->requirements_met);
  EXPECT_FALSE(browser->active);
  EXPECT_FALSE(browser->degraded);
  ASSERT_TRUE(registry.activate("browser", {}));
  browser = registry.readiness("browser");
  EXPECT_TRUE(browser->requirements_met && browser->active && browser->degraded);

  auto clip = registry.readiness("clip");
  EXPECT_FALSE(clip->requirements_met);
  auto checked = registry.check_requirements("clip");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->size(), 3u);
  EXPECT_FALSE((*checked)[0].second);
  EXPECT_TRUE(registry.readiness("lead")->requirements_met);
  EXPECT_FALSE(registry.readiness("ghost"));
}

}  // namespace
}  // namespace kestovan::hands
