#include "kestovan/runtime/tools/script_runner.hpp"

#include <nlohmann/json.hpp>

namespace kestovan::runtime::tools {

namespace {

class UnavailableScriptRunner final : public ScriptRunner {
 public:
  boost::asio::awaitable<ToolOutcome> run(const nlohmann::json&, const ScriptRunContext&) override {
    co_return std::unexpected(std::string("script_run is not available in this build"));
  }
};

}  // namespace

std::shared_ptr<ScriptRunner> unavailable_script_runner() { return std::make_shared<UnavailableScriptRunner>(); }

}  // namespace kestovan::runtime::tools
