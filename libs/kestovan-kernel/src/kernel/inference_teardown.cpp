// Deleting the inference-service sessions of conversations the kernel drops.

#include "kernel_internal.hpp"
#include "kestovan/runtime/infer/infer_session_teardown.hpp"
#include "kestovan/runtime/infer/planner_mode.hpp"

namespace kestovan::kernel {

namespace {

class ServiceInferenceTeardown final : public InferenceTeardown {
 public:
  ServiceInferenceTeardown(std::optional<std::string> configured_url, const DuskwellKernel* kernel)
      : configured_url_(std::move(configured_url)), kernel_(kernel) {}

  void teardown_best_effort(std::vector<memory::PersistedInferControlPlane> planes) override {
    // The address from the environment wins, as it does for the turns themselves.
    std::optional<std::string> url = runtime::planner_mode::native_infer_base_url();
    if (!url) url = configured_url_;
    runtime::infer_session_teardown::spawn_infer_session_teardown_best_effort(std::move(planes), std::move(url),
                                                                              kernel_->executor());
  }

 private:
  std::optional<std::string> configured_url_;
  const DuskwellKernel* kernel_;
};

}  // namespace

std::shared_ptr<InferenceTeardown> make_inference_teardown(const types::KernelConfig& config,
                                                           const DuskwellKernel& kernel) {
  std::optional<std::string> configured;
  if (auto it = config.provider_urls.find("plixlang"); it != config.provider_urls.end()) configured = it->second;
  return std::make_shared<ServiceInferenceTeardown>(std::move(configured), &kernel);
}

}  // namespace kestovan::kernel
