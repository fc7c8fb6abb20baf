// What ApiKernel answers for the kernel operations a kernel does not provide (yet).

#include "kestovan/runtime/media/speech.hpp"
#include "kestovan/api/server/app_state.hpp"
#include "kestovan/kernel/plix_host_env.hpp"
#include "kestovan/runtime/tts/tts.hpp"

namespace kestovan::api {

namespace asio = boost::asio;

namespace {
std::string unavailable(std::string_view what) { return std::string(what) + " is not available in this build"; }
}  // namespace

asio::awaitable<std::expected<runtime::agent_loop::AgentLoopResult, std::string>> ApiKernel::send_message(TurnRequest) {
  co_return std::unexpected(unavailable("The kernel's message entry"));
}

boost::asio::awaitable<std::expected<ApiKernel::StreamingTurn, std::string>> ApiKernel::send_message_streaming(
    TurnRequest) {
  co_return std::unexpected(unavailable("The kernel's streaming message entry"));
}

bool ApiKernel::turn_loop_active(const types::AgentId&) const { return false; }
bool ApiKernel::inject_btw(const types::AgentId&, const std::string&) { return false; }
bool ApiKernel::inject_redirect(const types::AgentId&, const std::string&) { return false; }

std::expected<nlohmann::json, std::string> ApiKernel::list_agent_sessions(const types::AgentId&) {
  return std::unexpected(unavailable("Listing an agent's sessions"));
}
std::expected<nlohmann::json, std::string> ApiKernel::create_agent_session(const types::AgentId&,
                                                                           std::optional<std::string>) {
  return std::unexpected(unavailable("Creating a session"));
}
std::expected<void, std::string> ApiKernel::switch_agent_session(const types::AgentId&, const types::SessionId&) {
  return std::unexpected(unavailable("Switching sessions"));
}
std::expected<void, std::string> ApiKernel::reset_session(const types::AgentId&) {
  return std::unexpected(unavailable("Resetting a session"));
}
std::expected<void, std::string> ApiKernel::clear_agent_history(const types::AgentId&) {
  return std::unexpected(unavailable("Clearing an agent's history"));
}
asio::awaitable<std::expected<std::string, std::string>> ApiKernel::compact_agent_session(types::AgentId) {
  co_return std::unexpected(unavailable("Session compaction"));
}

asio::awaitable<std::expected<ApiKernel::Transcript, std::string>> transcribe_with(
    std::shared_ptr<const runtime::media::MediaEngine> engine, std::filesystem::path file, std::string mime,
    std::uint64_t size) {
  if (!engine) co_return std::unexpected(std::string("Media engine not available"));
  types::MediaAttachment audio{.media_type = types::MediaType::Audio,
                               .mime_type = std::move(mime),
                               .source = {types::MediaSource::FilePath{file.string()}},
                               .size_bytes = size};
  auto heard = co_await engine->transcribe_audio(std::move(audio));
  if (!heard) co_return std::unexpected(heard.error());
  co_return ApiKernel::Transcript{std::move(heard->description), std::move(heard->provider)};
}

// Speech needs only the media settings, so every kernel transcribes with an engine of its own.
asio::awaitable<std::expected<ApiKernel::Transcript, std::string>> ApiKernel::transcribe_audio(std::filesystem::path file,
                                                                                               std::string mime,
                                                                                               std::uint64_t size) {
  auto cfg = config();
  auto engine = runtime::media::make_media_engine(cfg->media, cfg->local_voice,
                                                  runtime::media::SpeechEndpoints::from_provider_urls(cfg->provider_urls));
  auto r = co_await transcribe_with(std::move(engine), std::move(file), std::move(mime), size);
  co_return r;
}

types::LocalVoiceConfig ApiKernel::local_voice_effective() const { return config()->local_voice; }

// Speech needs only the voice settings, so every kernel speaks with the local engines.
asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> ApiKernel::synthesize_local_tts(
    std::string text) {
  types::LocalVoiceConfig voice = local_voice_effective();
  auto spoken = co_await runtime::tts::synthesize_local_tts(std::move(text), std::move(voice));
  if (!spoken) co_return std::unexpected(spoken.error());
  co_return std::pair{std::move(spoken->audio), std::move(spoken->provider)};
}

std::vector<nlohmann::json> ApiKernel::delivery_receipts(const types::AgentId&, std::size_t) const { return {}; }

// ---- chat commands and agent routes

std::expected<ContextSummary, std::string> ApiKernel::context_report(const types::AgentId&) {
  return std::unexpected(unavailable("The context report"));
}
bool ApiKernel::stop_agent_run(const types::AgentId&) { return false; }
bool ApiKernel::has_running_turn(const types::AgentId&) const { return false; }
std::expected<SessionUsage, std::string> ApiKernel::session_usage_cost(const types::AgentId&) {
  return std::unexpected(unavailable("Session usage"));
}
BudgetWindows ApiKernel::budget_status() const { return {}; }
std::optional<std::vector<PeerLine>> ApiKernel::peers() const { return std::nullopt; }
std::vector<ExternalA2aAgent> ApiKernel::external_a2a_agents() const { return {}; }
std::shared_ptr<runtime::a2a::A2aTaskStore> ApiKernel::a2a_task_store() const { return nullptr; }
void ApiKernel::with_model_catalog(const std::function<void(const runtime::llm::ModelCatalog*)>& f) const {
  f(nullptr);
}
std::expected<types::AgentId, std::string> ApiKernel::spawn_agent(types::AgentManifest) {
  return std::unexpected(unavailable("Spawning agents"));
}
std::expected<std::string, std::string> ApiKernel::verify_signed_manifest(std::string_view) {
  return std::unexpected(unavailable("Verifying signed manifests"));
}
std::expected<void, std::string> ApiKernel::kill_agent(const types::AgentId&) {
  return std::unexpected(unavailable("Killing agents"));
}
// The decision reads only the registry entry, so every kernel gives it.
nlohmann::json ApiKernel::scheduled_plix_host_adapter_info(const types::AgentId& id) {
  auto entry = registry().get(id);
  if (!entry) return nullptr;
  return kernel::scheduled_plix_host_adapter_info(*entry);
}

std::shared_ptr<kernel::cron::CronScheduler> ApiKernel::cron_store() const { return nullptr; }

boost::asio::awaitable<std::expected<std::string, std::string>> ApiKernel::cron_create(std::string, nlohmann::json) {
  co_return std::unexpected(std::string("Cron scheduler is not available"));
}

void ApiKernel::start_cron_run(types::CronJob) {}

std::vector<runtime::audit::AuditEntry> ApiKernel::recent_audit(std::size_t) const { return {}; }

nlohmann::json ApiKernel::list_triggers(const std::optional<types::AgentId>&) const { return nlohmann::json::array(); }

std::expected<base::Uuid, std::string> ApiKernel::register_trigger(const types::AgentId&, kernel::TriggerPattern,
                                                                   std::string, std::uint64_t) {
  return std::unexpected(std::string("Trigger engine is not available"));
}

bool ApiKernel::set_trigger_enabled(const base::Uuid&, bool) { return false; }

bool ApiKernel::remove_trigger(const base::Uuid&) { return false; }

}  // namespace kestovan::api
