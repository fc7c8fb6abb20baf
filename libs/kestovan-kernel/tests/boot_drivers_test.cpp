#include <gtest/gtest.h>

#include <fstream>

#include "kernel_fixture.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/stub_driver.hpp"
#include "kestovan/runtime/drivers/fallback.hpp"
#include "kestovan/runtime/drivers/instrumenting_llm.hpp"
#include "support/async.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using runtime::drivers::FallbackDriver;
using testing::KernelTest;

class DriversAtBoot : public KernelTest {
 protected:
  // A default model served by `provider` whose key is in `key_env`.
  types::KernelConfig with_primary(const test::FakeProvider& provider, const char* key_env) {
    types::KernelConfig c = base_config();
    c.default_model = {"openai", "gpt-primary", key_env, provider.openai_base_url()};
    return c;
  }

  static runtime::llm::LlmResult ask(const std::shared_ptr<runtime::llm::LlmDriver>& driver) {
    runtime::llm::CompletionRequest request;
    request.model = "gpt-request";
    request.messages.push_back(types::Message::user("hi"));
    return test::run(driver->complete(std::move(request)));
  }
};

TEST_F(DriversAtBoot, AWorkingPrimaryIsTheDefaultDriverItself) {
  test::FakeProvider primary;
  primary.push(test::FakeReply::text("from the primary"));
  set_env("TEST_PRIMARY_KEY", "primary-secret");
  auto k = boot(with_primary(primary, "TEST_PRIMARY_KEY"));
  ASSERT_TRUE(k);
  EXPECT_EQ(dynamic_cast<FallbackDriver*>(k->default_driver().get()), nullptr);
  auto answer = ask(k->default_driver());
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->text(), "from the primary");
  ASSERT_EQ(primary.model_calls().size(), 1u);
  EXPECT_EQ(primary.model_calls()[0].header("Authorization"), "Bearer primary-secret");
}

TEST_F(DriversAtBoot, FallbacksMakeAChainWithTheirProviderPrefixRemoved) {
  test::FakeProvider primary, fallback;
  set_env("TEST_PRIMARY_KEY", "p");
  set_env("TEST_FALLBACK_KEY", "f");
  types::KernelConfig c = with_primary(primary, "TEST_PRIMARY_KEY");
  c.fallback_providers.push_back({"openai", "openai/gpt-fallback", "TEST_FALLBACK_KEY", fallback.openai_base_url()});
  test::LogCapture log("kernel");
  auto k = boot(std::move(c));
  auto* chain = dynamic_cast<FallbackDriver*>(k->default_driver().get());
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->chain().size(), 2u);
  EXPECT_EQ(chain->chain()[0].model, "");
  EXPECT_EQ(chain->chain()[1].model, "gpt-fallback");
  EXPECT_TRUE(log.has("info Fallback provider configured provider=openai model=openai/gpt-fallback"));
}

TEST_F(DriversAtBoot, ABrokenPrimaryWithOneWorkingFallbackUsesTheFallbackDirectly) {
  test::FakeProvider fallback;
  fallback.push(test::FakeReply::text("from the fallback"));
  set_env("TEST_FALLBACK_KEY", "f");
  types::KernelConfig c = base_config();  // openrouter without its key: the primary fails
  c.fallback_providers.push_back({"openai", "gpt-fallback", "TEST_FALLBACK_KEY", fallback.openai_base_url()});
  test::LogCapture log("kernel");
  auto k = boot(std::move(c));
  EXPECT_TRUE(
      log.has("warning Primary LLM driver init failed — trying auto-detect provider=openrouter error=Missing API key"))
      << log.text();
  EXPECT_EQ(dynamic_cast<FallbackDriver*>(k->default_driver().get()), nullptr);
  auto answer = ask(k->default_driver());
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->text(), "from the fallback");
}

TEST_F(DriversAtBoot, AutoDetectionReplacesTheDefaultModelInMemoryOnly) {
  test::FakeProvider detected;
  detected.push(test::FakeReply::text("detected"));
  set_env("OPENAI_API_KEY", "detected-secret");
  const fs::path config_file = home.data_home() / "config.toml";
  fs::create_directories(home.data_home());
  std::ofstream(config_file) << "[default_model]\nprovider = \"openrouter\"\nmodel = \"some/model\"\n";
  types::KernelConfig c = load_config(config_file);  // may add its schema version line
  const std::string before_boot = base::read_file(config_file).value_or("");
  for (const char* local : {"ollama", "vllm", "lmstudio", "lemonade", "plixlang"})
    c.provider_urls[local] = testing::kClosedPortUrl;
  c.provider_urls["openai"] = detected.openai_base_url();
  test::LogCapture log("kernel");
  auto k = boot(std::move(c));
  EXPECT_TRUE(
      log.has("info Auto-detected provider from OPENAI_API_KEY — using as default provider=openai model=gpt-4o"))
      << log.text();
  EXPECT_EQ(k->config().default_model.provider, "openai");
  EXPECT_EQ(k->config().default_model.model, "gpt-4o");
  EXPECT_EQ(k->config().default_model.api_key_env, "OPENAI_API_KEY");
  EXPECT_EQ(base::read_file(config_file).value_or(""), before_boot);
  // The default assistant follows the detected model.
  auto assistant = k->registry().find_by_name("assistant");
  ASSERT_TRUE(assistant);
  EXPECT_EQ(assistant->manifest.model.provider, "openai");
  EXPECT_EQ(assistant->manifest.model.model, "gpt-4o");
}

TEST_F(DriversAtBoot, WithoutAnyProviderTheStubExplainsHowToConfigureOne) {
  test::LogCapture log("kernel");
  auto k = boot();
  EXPECT_TRUE(log.has("warning No LLM drivers available — agents will return errors until a provider is configured"));
  ASSERT_NE(dynamic_cast<StubDriver*>(k->default_driver().get()), nullptr);
  auto answer = ask(k->default_driver());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Missing API key: " + std::string(kNoProviderConfigured));
  auto [tx, rx] = runtime::llm::make_stream_channel();
  runtime::llm::CompletionRequest request;
  auto streamed = test::run(k->default_driver()->stream(std::move(request), tx));
  EXPECT_EQ(streamed.error().kind, runtime::llm::LlmError::Kind::MissingApiKey);
}

TEST_F(DriversAtBoot, EmbeddingDriverOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> openai_key;           // OPENAI_API_KEY
    std::vector<const char*> answering_local;        // local servers that answer
    std::optional<std::string> configured_provider;  // memory.embedding_provider
    const char* expected_line;
  };
  const Case cases[] = {
      {"configured",
       std::nullopt,
       {},
       "ollama",
       "info Embedding driver configured from memory config provider=ollama model=nomic-embed-text"},
      {"empty cloud key counts",
       "",
       {"ollama"},
       std::nullopt,
       "info Embedding driver auto-detected via openai provider=openai model=text-embedding-3-small"},
      {"first local that answers",
       std::nullopt,
       {"vllm", "lmstudio"},
       std::nullopt,
       "info Embedding driver auto-detected: vllm (local) provider=vllm model=nomic-embed-text"},
      {"ollama before the others",
       std::nullopt,
       {"ollama", "lmstudio"},
       std::nullopt,
       "info Embedding driver auto-detected: ollama (local) provider=ollama model=nomic-embed-text"},
      {"nothing", std::nullopt, {}, std::nullopt, "warning No embedding provider available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_env("OPENAI_API_KEY", c.openai_key);
    test::HttpTestServer local;
    local.enqueue("GET", "/api/tags", test::ScriptedResponse::json(200, R"({"models":[{"name":"nomic-embed-text"}]})"));
    local.enqueue("GET", "/v1/models", test::ScriptedResponse::json(200, R"({"data":[{"id":"nomic-embed-text"}]})"));
    types::KernelConfig config = base_config();
    for (const char* answering : c.answering_local) config.provider_urls[answering] = local.base_url();
    config.memory.embedding_provider = c.configured_provider;
    test::LogCapture log("kernel");
    auto k = boot(std::move(config));
    EXPECT_TRUE(log.has(c.expected_line)) << log.text();
    EXPECT_EQ(k->embedding_driver() != nullptr, std::string(c.expected_line).starts_with("info"));
  }
}

}  // namespace
}  // namespace kestovan::kernel
