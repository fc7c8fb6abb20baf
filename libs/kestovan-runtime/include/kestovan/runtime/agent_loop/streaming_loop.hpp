// One agent turn for a live client: the same turn as `run_agent_loop`, streaming each model
// reply through the driver into the client's bounded event channel and adding the turn's own
// events (receipt, phases, tool results, whole exit replies). A client that goes away does not
// stop the turn: it completes, saves and returns its result; a full channel holds the turn at
// its next send until the client reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::agent_loop {

// Capacity of the event channel the caller creates for a streamed turn.
inline constexpr std::size_t kStreamEventChannelCapacity = 64;

// `inputs.stream_sender` is ignored: the turn's events go to `stream_tx`. On the native planner
// path the whole turn is handed to `run_agent_loop` and its reply streamed once.
boost::asio::awaitable<AgentLoopReturn> run_agent_loop_streaming(AgentLoopInputs inputs, llm::StreamSender stream_tx);

}  // namespace kestovan::runtime::agent_loop
