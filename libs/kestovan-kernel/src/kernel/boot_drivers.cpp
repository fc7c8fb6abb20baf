// Model drivers at boot: the default LLM driver (configured model, else an auto-detected
// provider, plus the configured fallbacks, else the stub) and the embedding driver
// (configured provider, else a cloud provider whose key is present, else a local server
// that answers, else none).

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel_internal.hpp"
#include "kernel_log.hpp"
#include "kestovan/kernel/kernel_utils.hpp"
#include "kestovan/kernel/stub_driver.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"
#include "kestovan/runtime/drivers/driver_config.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/drivers/fallback.hpp"
#include "kestovan/runtime/llm/embedding.hpp"
#include "kestovan/runtime/llm/provider_health.hpp"
#include "model_names.hpp"

namespace kestovan::kernel {

namespace llm = runtime::llm;
namespace drivers = runtime::drivers;

namespace {

std::optional<std::string> provider_url(const types::KernelConfig& config, const std::string& provider) {
  auto it = config.provider_urls.find(provider);
  if (it == config.provider_urls.end()) return std::nullopt;
  return it->second;
}

// One driver from the factory; the resolved key lives only for the call.
std::expected<llm::LlmDriverPtr, llm::LlmError> make_driver(DuskwellKernel& k, const std::string& provider,
                                                            const std::string& key_env,
                                                            std::optional<std::string> base_url) {
  drivers::DriverConfig dc;
  dc.provider = provider;
  dc.api_key = k.resolve_credential(key_env);
  dc.base_url = std::move(base_url);
  auto driver = k.driver_factory()->get_driver(dc);
  if (dc.api_key) detail::wipe(*dc.api_key);
  return driver;
}

std::string key_env_or_default(const types::KernelConfig& config, const std::string& given,
                               const std::string& provider) {
  return given.empty() ? config.resolve_api_key_env(provider) : given;
}

// Asks a local server for its model list, blocking; boot is not yet on any io_context.
bool local_server_answers(const std::string& provider, const std::string& base_url) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, llm::probe_provider(provider, base_url), boost::asio::use_future);
  io.run();
  return result.get().reachable;
}

}  // namespace

void KernelBoot::setup_llm_drivers(DuskwellKernel& k) {
  auto log = kernel_log();
  types::KernelConfig& config = k.config_;
  auto metrics = std::make_shared<drivers::LlmCallMetrics>();
  k.driver_factory_ = std::make_shared<drivers::LlmDriverFactory>(config.llm, metrics);

  std::vector<llm::LlmDriverPtr> built;
  std::vector<drivers::FallbackEntry> chain;

  const types::DefaultModelConfig dm = config.default_model;
  const std::string primary_env = key_env_or_default(config, dm.api_key_env, dm.provider);
  auto primary =
      make_driver(k, dm.provider, primary_env, dm.base_url ? dm.base_url : provider_url(config, dm.provider));
  if (primary) {
    built.push_back(*primary);
  } else {
    log->warn("Primary LLM driver init failed — trying auto-detect provider={} error={}", dm.provider,
              primary.error().to_string());
    if (auto detected = drivers::detect_available_provider()) {
      const std::string provider(detected->provider);
      const std::string model(detected->model);
      const std::string env(detected->env_var);
      auto found = make_driver(k, provider, env, provider_url(config, provider));
      if (found) {
        log->info("Auto-detected provider from {} — using as default provider={} model={}", env, provider, model);
        built.push_back(*found);
        config.default_model.provider = provider;
        config.default_model.model = model;
        config.default_model.api_key_env = env;
      } else {
        log->warn("Auto-detected provider also failed provider={} error={}", provider, found.error().to_string());
      }
    }
  }
  for (const auto& d : built) chain.push_back({d, ""});

  for (const types::FallbackProviderConfig& fb : config.fallback_providers) {
    const std::string env = key_env_or_default(config, fb.api_key_env, fb.provider);
    auto driver = make_driver(k, fb.provider, env, fb.base_url ? fb.base_url : provider_url(config, fb.provider));
    if (driver) {
      log->info("Fallback provider configured provider={} model={}", fb.provider, fb.model);
      built.push_back(*driver);
      chain.push_back({*driver, runtime::agent_loop::strip_provider_prefix(fb.model, fb.provider)});
    } else {
      log->warn("Fallback provider init failed — skipped provider={} error={}", fb.provider,
                driver.error().to_string());
    }
  }

  if (built.empty()) {
    log->warn("No LLM drivers available — agents will return errors until a provider is configured");
    k.default_driver_ = std::make_shared<StubDriver>();
  } else if (built.size() == 1) {
    k.default_driver_ = built.front();
  } else {
    k.default_driver_ = std::make_shared<drivers::FallbackDriver>(std::move(chain));
  }
}

void KernelBoot::setup_embedding_driver(DuskwellKernel& k) {
  auto log = kernel_log();
  const types::KernelConfig& config = k.config_;
  base::HttpClient client;
  if (auto built = drivers::build_llm_http_client(config.llm))
    client = std::move(*built);
  else
    log->warn("Embedding: build_llm_http_client failed — using HttpClient::new error={}", built.error().to_string());

  auto model_for = [&](const std::string& provider) {
    if (config.memory.embedding_model == "all-MiniLM-L6-v2")
      return std::string(default_embedding_model_for_provider(provider));
    return config.memory.embedding_model;
  };
  auto create = [&](const std::string& provider, const std::string& key_env) {
    return llm::create_embedding_driver_with_http(provider, model_for(provider), key_env,
                                                  provider_url(config, provider), client);
  };

  if (config.memory.embedding_provider) {
    const std::string& provider = *config.memory.embedding_provider;
    auto driver = create(provider, config.memory.embedding_api_key_env.value_or(""));
    if (driver) {
      log->info("Embedding driver configured from memory config provider={} model={}", provider, model_for(provider));
      k.embedding_driver_ = std::move(*driver);
    } else {
      log->warn("Embedding driver init failed — falling back to text search provider={} error={}", provider,
                driver.error().to_string());
    }
    return;
  }

  struct CloudRow {
    const char* env;
    const char* provider;
  };
  static constexpr std::array<CloudRow, 6> kCloud = {{{"OPENAI_API_KEY", "openai"},
                                                      {"GROQ_API_KEY", "groq"},
                                                      {"MISTRAL_API_KEY", "mistral"},
                                                      {"TOGETHER_API_KEY", "together"},
                                                      {"FIREWORKS_API_KEY", "fireworks"},
                                                      {"COHERE_API_KEY", "cohere"}}};
  for (const CloudRow& row : kCloud) {
    if (!types::process_env(row.env)) continue;
    const std::string provider = row.provider;
    auto driver = create(provider, row.env);
    if (driver) {
      log->info("Embedding driver auto-detected via {} provider={} model={}", provider, provider, model_for(provider));
      k.embedding_driver_ = std::move(*driver);
      return;
    }
    log->warn("Embedding auto-detect failed for {} provider={} error={}", provider, provider,
              driver.error().to_string());
    break;
  }

  // A local server is taken only when it answers: creating its driver never fails, so
  // without the probe an absent server would win and every recall would fail on it.
  for (const char* name : {"ollama", "vllm", "lmstudio"}) {
    const std::string provider = name;
    const std::string base = llm::embedding_base_url(provider, provider_url(config, provider));
    if (!local_server_answers(provider, base)) {
      log->debug("Local embedding provider {} not available provider={} error={}", provider, provider,
                 "no answer from " + base);
      continue;
    }
    auto driver = create(provider, "");
    if (driver) {
      log->info("Embedding driver auto-detected: {} (local) provider={} model={}", provider, provider,
                model_for(provider));
      k.embedding_driver_ = std::move(*driver);
      return;
    }
    log->debug("Local embedding provider {} not available provider={} error={}", provider, provider,
               driver.error().to_string());
  }
  log->warn(
      "No embedding provider available. Memory recall will use text search only. Configure [memory] "
      "embedding_provider in config.toml or set an API key (OPENAI_API_KEY, GROQ_API_KEY, MISTRAL_API_KEY, "
      "TOGETHER_API_KEY, FIREWORKS_API_KEY, COHERE_API_KEY).");
}

}  // namespace kestovan::kernel
