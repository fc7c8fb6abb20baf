#include "kestovan/runtime/drivers/driver_factory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestovan/runtime/drivers/anthropic.hpp"
#include "kestovan/runtime/drivers/copilot.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"
#include "kestovan/runtime/drivers/gemini.hpp"
#include "kestovan/runtime/drivers/openai.hpp"
#include "kestovan/runtime/drivers/vertex_ai.hpp"
#include "support/async.hpp"
#include "support/expected.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::drivers {
namespace {

namespace asio = boost::asio;
using test::EnvGuard;

using kestovan::test::run;

DriverConfig cfg(std::string provider, std::optional<std::string> key = std::nullopt,
                 std::optional<std::string> base = std::nullopt, std::optional<std::string> model = std::nullopt) {
  DriverConfig c;
  c.provider = std::move(provider);
  c.api_key = std::move(key);
  c.base_url = std::move(base);
  c.model = std::move(model);
  return c;
}

TEST(DriverConfig, ProviderDefaultsAndEffectiveEndpoint) {
  auto ollama = provider_defaults("ollama");
  ASSERT_TRUE(ollama.has_value());
  EXPECT_EQ(ollama->base_url, "http://localhost:11434/v1");
  EXPECT_EQ(ollama->api_key_env, "OLLAMA_API_KEY");
  EXPECT_FALSE(ollama->key_required);
  EXPECT_TRUE(provider_defaults("ollama_cloud")->key_required);
  for (auto none : {"anthropic", "qwen-code", "Groq", " openai", "plixlang"})
    EXPECT_FALSE(provider_defaults(none).has_value()) << none;

  EXPECT_EQ(effective_base_url_for_cache(cfg("claude-code")), "cli:");
  EXPECT_EQ(effective_base_url_for_cache(cfg("claude-code", {}, "/usr/local/bin/claude")), "cli:/usr/local/bin/claude");
  EXPECT_EQ(effective_base_url_for_cache(cfg("qwen-code")), "qwen-cli:");
  EXPECT_EQ(effective_base_url_for_cache(cfg("vertex", {}, "http://anything")), "vertex-oauth");
  EXPECT_EQ(effective_base_url_for_cache(cfg("my-proxy")), "");
  EXPECT_EQ(effective_base_url_for_cache(cfg("my-proxy", {}, "http://h/v1/")), "http://h/v1/");
  EXPECT_EQ(effective_base_url_for_cache(cfg("anthropic")), "https://api.anthropic.com");
  EXPECT_EQ(effective_base_url_for_cache(cfg("groq")), "https://api.groq.com/openai/v1");

  EXPECT_TRUE(opencode_go_model_uses_anthropic_messages("opencode-go/minimax-m2.5"));
  EXPECT_TRUE(opencode_go_model_uses_anthropic_messages("minimax-m2"));
  EXPECT_FALSE(opencode_go_model_uses_anthropic_messages("minimax-m"));
  EXPECT_FALSE(opencode_go_model_uses_anthropic_messages("MiniMax-M2"));
  EXPECT_FALSE(opencode_go_model_uses_anthropic_messages("opencode-go/glm-4.6"));
  EXPECT_EQ(opencode_go_anthropic_base_url("  https://gw.example/zen/go/v1/ "), "https://gw.example/zen/go");
  EXPECT_EQ(opencode_go_anthropic_base_url("https://gw.example/zen/go/v2"), "https://opencode.ai/zen/go");
}

TEST(DriverConfig, DetectsProviderFromEnvironment) {
  std::vector<std::unique_ptr<EnvGuard>> env;
  for (auto v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "GROQ_API_KEY", "DEEPSEEK_API_KEY",
                 "OPENROUTER_API_KEY", "MISTRAL_API_KEY", "TOGETHER_API_KEY", "FIREWORKS_API_KEY", "XAI_API_KEY",
                 "PERPLEXITY_API_KEY", "COHERE_API_KEY", "GOOGLE_API_KEY"})
    env.push_back(std::make_unique<EnvGuard>(v, std::nullopt));
  EXPECT_FALSE(detect_available_provider().has_value());
  {
    EnvGuard gemini("GEMINI_API_KEY", "");
    EnvGuard google("GOOGLE_API_KEY", "g-key");
    auto d = detect_available_provider();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->provider, "gemini");
    EXPECT_EQ(d->model, "gemini-2.5-flash");
    EXPECT_EQ(d->env_var, "GOOGLE_API_KEY");
  }
  EnvGuard openai("OPENAI_API_KEY", "o");
  EnvGuard anthropic("ANTHROPIC_API_KEY", "a");
  EXPECT_EQ(detect_available_provider()->provider, "openai");
}

class CreateDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto v : {"ANTHROPIC_API_KEY", "GROQ_API_KEY", "OPENROUTER_API_KEY", "AZURE_OPENAI_API_KEY", "OLLAMA_API_KEY",
                   "OPENCODE_GO_API_KEY", "GITHUB_TOKEN", "GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT", "GCP_PROJECT",
                   "GOOGLE_APPLICATION_CREDENTIALS", "MY_PROXY_API_KEY", "TESSIK_NATIVE_INFER_URL"})
      env_.push_back(std::make_unique<EnvGuard>(v, std::nullopt));
  }
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

TEST_F(CreateDriver, PicksTheWireProtocol) {
  auto anthropic = create_driver(cfg("anthropic", ""));
  ASSERT_TRUE(anthropic.has_value()) << anthropic.error().to_string();
  EXPECT_NE(std::dynamic_pointer_cast<AnthropicDriver>(*anthropic), nullptr);

  auto routed = create_driver(cfg("openrouter", "k", {}, "anthropic/claude-sonnet-4"));
  ASSERT_TRUE(routed.has_value());
  auto a = std::dynamic_pointer_cast<AnthropicDriver>(*routed);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->messages_url(), "https://openrouter.ai/api/v1/v1/messages");
  for (auto model : {std::optional<std::string>("Anthropic/claude-sonnet-4"), std::optional<std::string>()}) {
    auto plain = create_driver(cfg("openrouter", "k", {}, model));
    ASSERT_TRUE(plain.has_value());
    auto o = std::dynamic_pointer_cast<OpenAIDriver>(*plain);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->base_url(), "https://openrouter.ai/api/v1");
  }

  auto go_anthropic = create_driver(cfg("opencode-go", "k", {}, "minimax-m2.5"));
  ASSERT_TRUE(go_anthropic.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<AnthropicDriver>(*go_anthropic)->messages_url(),
            "https://opencode.ai/zen/go/v1/messages");
  auto go_openai = create_driver(cfg("opencode-go", "k", {}, "glm-4.6"));
  ASSERT_TRUE(go_openai.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<OpenAIDriver>(*go_openai)->base_url(), "https://opencode.ai/zen/go/v1");

  auto custom = create_driver(cfg("my-proxy", {}, "http://127.0.0.1:9/v1"));
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<OpenAIDriver>(*custom)->base_url(), "http://127.0.0.1:9/v1");

  auto azure = create_driver(cfg("azure", "k", "https://r.openai.azure.com/openai/deployments"));
  ASSERT_TRUE(azure.has_value());
  EXPECT_TRUE(std::dynamic_pointer_cast<OpenAIDriver>(*azure)->azure());

  auto ollama = create_driver(cfg("ollama"));
  ASSERT_TRUE(ollama.has_value()) << ollama.error().to_string();

  // The command-line drivers never fail here, whatever the environment.
  EXPECT_TRUE(create_driver(cfg("claude-code")).has_value());
  EXPECT_TRUE(create_driver(cfg("qwen-code", {}, "/opt/qwen")).has_value());

  auto gemini = create_driver(cfg("google", "g"));
  ASSERT_TRUE(gemini.has_value());
  EXPECT_NE(std::dynamic_pointer_cast<GeminiDriver>(*gemini), nullptr);
  EnvGuard token("GITHUB_TOKEN", "ghp_token");
  auto copilot = create_driver(cfg("copilot"));
  ASSERT_TRUE(copilot.has_value());
  EXPECT_NE(std::dynamic_pointer_cast<CopilotDriver>(*copilot), nullptr);
  EnvGuard project("GCP_PROJECT", "proj");
  auto vertex = create_driver(cfg("vertex-ai", "ignored", "http://ignored"));
  ASSERT_TRUE(vertex.has_value());
  EXPECT_NE(std::dynamic_pointer_cast<VertexAIDriver>(*vertex), nullptr);
}

TEST_F(CreateDriver, FixedErrorMessages) {
  struct Case {
    DriverConfig config;
    llm::LlmError::Kind kind;
    std::string message;
  };
  EnvGuard upper_key("ANTHROPIC_API_KEY", "sk-ant-should-not-leak");
  std::vector<Case> cases = {
      {cfg("groq"), llm::LlmError::Kind::MissingApiKey,
       "Set GROQ_API_KEY environment variable for provider 'groq' (create a key at "
       "https://ollama.com/settings/keys for Ollama Cloud)"},
      {cfg("Anthropic"), llm::LlmError::Kind::Api,
       "Provider 'Anthropic' has API key (ANTHROPIC_API_KEY is set) but no base_url configured. Add base_url to "
       "your [default_model] config or set it in [provider_urls]."},
      {cfg("azure"), llm::LlmError::Kind::MissingApiKey,
       "Set AZURE_OPENAI_API_KEY environment variable for Azure OpenAI"},
      {cfg("azure", "k"), llm::LlmError::Kind::Api,
       "Azure OpenAI requires base_url \u2014 set it to https://{resource}.openai.azure.com/openai/deployments"},
      {cfg("github-copilot"), llm::LlmError::Kind::MissingApiKey,
       "Set GITHUB_TOKEN environment variable for GitHub Copilot"},
      {cfg("opencode-go"), llm::LlmError::Kind::MissingApiKey,
       "Set OPENCODE_GO_API_KEY (OpenCode Go key from https://opencode.ai/auth)"},
      {cfg("openrouter", {}, {}, "anthropic/claude-sonnet-4"), llm::LlmError::Kind::MissingApiKey,
       "Set OPENROUTER_API_KEY environment variable"},
      {cfg("vertex"), llm::LlmError::Kind::MissingApiKey,
       "Set GOOGLE_APPLICATION_CREDENTIALS or GOOGLE_CLOUD_PROJECT for Vertex AI"},
      {cfg("my-proxy"), llm::LlmError::Kind::Api,
       "Unknown provider 'my-proxy'. Supported: anthropic, gemini, openai, azure, groq, openrouter, deepseek, "
       "together, mistral, fireworks, ollama, ollama-cloud, vllm, lmstudio, perplexity, cohere, ai21, cerebras, "
       "sambanova, huggingface, xai, replicate, github-copilot, chutes, venice, nvidia, codex, claude-code, "
       "opencode-go. Or set base_url for a custom OpenAI-compatible endpoint."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.provider);
    auto r = create_driver(c.config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    if (c.kind == llm::LlmError::Kind::Api) {
      EXPECT_EQ(r.error().status, 0);
    }
    EXPECT_EQ(r.error().to_string().find("sk-ant-should-not-leak"), std::string::npos);
  }
  // An empty variable of a provider without a row is no key.
  EnvGuard empty("MY_PROXY_API_KEY", "");
  EXPECT_THAT(create_driver(cfg("my-proxy")),
              test::HoldsError(::testing::Field(&llm::LlmError::message, ::testing::HasSubstr("Unknown provider"))));
  // Not valid UTF-8 counts as unset.
  EnvGuard bad("GITHUB_TOKEN", "\xff\xfe");
  EXPECT_THAT(create_driver(cfg("github-copilot")),
              test::HoldsError(::testing::Field(&llm::LlmError::kind, llm::LlmError::Kind::MissingApiKey)));
}

// Every provider the unknown-provider text names builds a driver once it has a key and a URL.
TEST_F(CreateDriver, EveryListedProviderBuildsADriver) {
  std::string text = create_driver(cfg("my-proxy")).error().message;
  auto from = text.find("Supported: ");
  auto to = text.find(". Or set base_url");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::string list = text.substr(from + 11, to - from - 11);
  for (std::size_t pos = 0; pos <= list.size();) {
    auto end = std::min(list.find(", ", pos), list.size());
    std::string provider = list.substr(pos, end - pos);
    auto r = create_driver(cfg(provider, "k", "http://127.0.0.1:9/v1"));
    EXPECT_TRUE(r.has_value()) << provider << ": " << (r ? "" : r.error().message);
    pos = end + 2;
  }
}

TEST_F(CreateDriver, VertexProjectFromCredentialsFile) {
  test::TempDir dir;
  auto creds = dir / "sa.json";
  std::FILE* f = std::fopen(creds.c_str(), "w");
  std::fputs(R"({"type":"service_account","project_id":"p-123"})", f);
  std::fclose(f);
  EnvGuard g("GOOGLE_APPLICATION_CREDENTIALS", creds.string());
  auto r = create_driver(cfg("vertex"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_NE(std::dynamic_pointer_cast<VertexAIDriver>(*r), nullptr);

  // A credentials file without a string project_id is the Vertex error.
  f = std::fopen(creds.c_str(), "w");
  std::fputs(R"({"project_id":7})", f);
  std::fclose(f);
  EXPECT_THAT(create_driver(cfg("vertex")),
              test::HoldsError(::testing::Field(&llm::LlmError::kind, llm::LlmError::Kind::MissingApiKey)));
}

TEST(DriverCache, KeyFields) {
  auto a = driver_cache_key(cfg("openai", "sk-secret-1", " https://api.openai.com/v1/ "));
  auto b = driver_cache_key(cfg("openai", "sk-secret-1"));
  EXPECT_EQ(a, b);
  EXPECT_NE(driver_cache_key(cfg("OpenAI", "sk-secret-1")), b);
  EXPECT_EQ(a.provider, "openai");
  EXPECT_EQ(a.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(a.key_fingerprint.size(), 16u);
  EXPECT_EQ(a.key_fingerprint.find("secret"), std::string::npos);
  EXPECT_EQ(driver_cache_key(cfg("openai")).key_fingerprint, "none");
  EXPECT_EQ(driver_cache_key(cfg("openai", "")).key_fingerprint, "none");
  EXPECT_NE(driver_cache_key(cfg("openai", "k1")).key_fingerprint,
            driver_cache_key(cfg("openai", "k2")).key_fingerprint);
  EXPECT_EQ(driver_cache_key(cfg("vertex", {}, "x")), driver_cache_key(cfg("vertex", {}, "y")));
  EXPECT_NE(driver_cache_key(cfg("openai", "k", {}, "gpt-4o")), driver_cache_key(cfg("openai", "k", {}, "GPT-4o")));
  EXPECT_NE(driver_cache_key(cfg("openai", "k", {}, "gpt-4o")), driver_cache_key(cfg("openai", "k")));
  auto skipping = cfg("qwen-code");
  skipping.skip_permissions = true;
  EXPECT_NE(driver_cache_key(skipping), driver_cache_key(cfg("qwen-code")));
}

TEST(DriverCache, BuildsClientFromConfig) {
  types::LlmConfig c;
  c.client_timeout_ms = 1500;
  c.connect_timeout_ms = 250;
  auto client = build_llm_http_client(c);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->options().request_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(client->options().connect_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(client->options().user_agent, "duskwell/0.3.48");
}

class Factory : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.push_back(std::make_unique<EnvGuard>("ANTHROPIC_API_KEY", std::nullopt));
    env_.push_back(std::make_unique<EnvGuard>("GROQ_API_KEY", std::nullopt));
  }
  std::shared_ptr<LlmCallMetrics> metrics_ = std::make_shared<LlmCallMetrics>();
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

TEST_F(Factory, CachesOnWhatCreationDistinguishes) {
  LlmDriverFactory factory(types::LlmConfig{}, metrics_);
  // "Anthropic" is not the Anthropic provider (creation matches ids exactly): it must never get
  // the cached Anthropic driver, even though the cache folds letter case.
  auto lower = factory.get_driver(cfg("anthropic", "k"));
  ASSERT_TRUE(lower.has_value());
  auto upper = factory.get_driver(cfg("Anthropic", "k", "https://api.anthropic.com"));
  ASSERT_TRUE(upper.has_value()) << upper.error().to_string();
  EXPECT_NE(upper->get(), lower->get());
  auto upper_inner = std::dynamic_pointer_cast<InstrumentingLlmDriver>(*upper)->inner();
  EXPECT_NE(std::dynamic_pointer_cast<OpenAIDriver>(upper_inner), nullptr);  // a custom endpoint
  auto lower_inner = std::dynamic_pointer_cast<InstrumentingLlmDriver>(*lower)->inner();
  EXPECT_NE(std::dynamic_pointer_cast<AnthropicDriver>(lower_inner), nullptr);
  EXPECT_FALSE(factory.get_driver(cfg("Anthropic", "k")).has_value());  // no row, no URL: an error

  auto again = factory.get_driver(cfg("anthropic", "k", "https://api.anthropic.com/ "));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), lower->get());  // same effective endpoint after trimming
  auto other_model = factory.get_driver(cfg("anthropic", "k", {}, "claude-opus-4-6"));
  ASSERT_TRUE(other_model.has_value());
  EXPECT_NE(other_model->get(), lower->get());
  auto other_key = factory.get_driver(cfg("anthropic", "k2"));
  EXPECT_NE(other_key->get(), lower->get());

  auto wrapped = std::dynamic_pointer_cast<InstrumentingLlmDriver>(*lower);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->provider_label(), "anthropic");

  // A failed creation caches nothing.
  auto before = factory.cached_drivers();
  EXPECT_FALSE(factory.get_driver(cfg("groq")).has_value());
  EXPECT_EQ(factory.cached_drivers(), before);
}

TEST_F(Factory, EvictionReloadAndIsolation) {
  types::LlmConfig one;
  one.max_cached_drivers = 1;
  LlmDriverFactory factory(one, metrics_);
  auto a = *factory.get_driver(cfg("anthropic", "a"));
  auto b = *factory.get_driver(cfg("anthropic", "b"));
  EXPECT_EQ(factory.cached_drivers(), 1u);
  EXPECT_NE(factory.get_driver(cfg("anthropic", "a"))->get(), a.get());  // evicted, built anew

  types::LlmConfig zero;
  zero.max_cached_drivers = 0;
  factory.apply_llm_config(zero);
  EXPECT_EQ(factory.live_llm_config().max_cached_drivers, 64u);
  EXPECT_EQ(factory.cached_drivers(), 0u);
  auto c1 = *factory.get_driver(cfg("anthropic", "a"));
  factory.apply_llm_config(factory.live_llm_config());  // same values still empty the cache
  EXPECT_NE(factory.get_driver(cfg("anthropic", "a"))->get(), c1.get());

  types::LlmConfig isolated;
  isolated.driver_isolation = "  Isolated ";
  factory.apply_llm_config(isolated);
  EXPECT_EQ(factory.live_llm_config().driver_isolation, "isolated");
  auto i1 = *factory.get_driver(cfg("anthropic", "a"));
  auto i2 = *factory.get_driver(cfg("anthropic", "a"));
  EXPECT_NE(i1.get(), i2.get());
  EXPECT_EQ(factory.cached_drivers(), 0u);
}

TEST_F(Factory, WrappedDriversCountCallsAgainstAFakeProvider) {
  test::FakeProvider fake;
  fake.push(test::FakeReply::text("hello"));
  fake.push(test::FakeReply::error(500, test::openai_error_body("boom", "server_error")));
  LlmDriverFactory factory(types::LlmConfig{}, metrics_);
  auto driver = factory.get_driver(cfg("my proxy/x", "sk-live-abcdef123456", fake.openai_base_url()));
  ASSERT_TRUE(driver.has_value()) << driver.error().to_string();
  llm::CompletionRequest req;
  req.model = "fake-model";
  req.messages.push_back(types::Message::user("hi"));
  auto ok = run((*driver)->complete(req));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->text(), "hello");
  auto failed = run((*driver)->complete(req));
  EXPECT_FALSE(failed.has_value());

  auto text = metrics_->render_prometheus();
  EXPECT_NE(text.find("llm_requests_total{provider=\"my_proxy_x\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("llm_errors_total{provider=\"my_proxy_x\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("llm_in_flight{provider=\"my_proxy_x\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("llm_latency_seconds_count{provider=\"my_proxy_x\"} 2\n"), std::string::npos);
  EXPECT_EQ(text.find("sk-live"), std::string::npos);
  ASSERT_FALSE(fake.model_calls().empty());
  EXPECT_EQ(fake.model_calls()[0].header("user-agent").value_or(""), "duskwell/0.3.48");
}

}  // namespace
}  // namespace kestovan::runtime::drivers
