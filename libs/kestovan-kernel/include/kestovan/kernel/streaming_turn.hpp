#pragma once
// What the streaming message entry hands its caller: the turn's events as they come, and the
// turn's result once its task has ended. Dropping either does not stop the turn; a stop
// (`DuskwellKernel::stop_agent_run`) does.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestovan/kernel/turn_types.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::kernel {

struct StreamingTurnJoinState;

// The turn's result, once: a turn that was stopped ends with "Agent run cancelled".
class StreamingTurnJoin {
 public:
  explicit StreamingTurnJoin(std::shared_ptr<StreamingTurnJoinState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<TurnResult> wait();

 private:
  std::shared_ptr<StreamingTurnJoinState> state_;
};

struct StreamingTurn {
  runtime::llm::StreamReceiver events;  // ends when the turn's task has ended
  StreamingTurnJoin join;
};

}  // namespace kestovan::kernel
