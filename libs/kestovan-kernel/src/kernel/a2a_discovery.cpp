// Discovery of the outside A2A agents named in the configuration, once after boot. The
// kernel's list is replaced as a whole with the agents that answered; shutdown cuts a
// discovery that is still waiting on a silent agent.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel_internal.hpp"
#include "kestovan/runtime/a2a/a2a_client.hpp"

namespace kestovan::kernel {

boost::asio::awaitable<void> KernelBackground::a2a_discovery(DuskwellKernel& k,
                                                             std::vector<types::ExternalAgent> agents) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto stop = k.supervisor().subscribe();
  if (k.supervisor().is_shutting_down()) co_return;
  auto discovery = runtime::a2a::discover_external_agents(std::move(agents));
  auto stopped = stop.wait_for([](bool stopping) { return stopping; });
  auto first = co_await (std::move(discovery) || std::move(stopped));
  if (first.index() != 0) co_return;
  k.services().a2a_agents->replace(std::move(std::get<0>(first)));
}

}  // namespace kestovan::kernel
