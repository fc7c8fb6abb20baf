#pragma once
// The agent chat WebSocket's frames: what a client frame asks for, the frame each stream
// event becomes at the connection's verbose level, the batching of reply text during a
// turn, and the final frame of a turn. All pure: the connection sends what these return.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/api/types.hpp"
#include "kestovan/base/siphash.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/agent_entry.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::api::ws {

using Json = nlohmann::json;

enum class VerboseLevel : std::uint8_t { Off = 0, On = 1, Full = 2 };
// Shared between the connection, its turns and the "verbose" command; read per event.
using SharedVerbose = std::atomic<std::uint8_t>;
VerboseLevel verbose_from_byte(std::uint8_t value);  // anything but 0 and 1 is Full
std::string_view verbose_name(VerboseLevel level);

Json error_frame(std::string_view content);
Json typing_frame(std::string_view state, std::optional<std::string_view> tool = std::nullopt);

// ---- client frames ----------------------------------------------------------------------

struct PingFrame {};
struct CommandFrame {
  std::string command;
  std::string args;
};
struct MessageFrame {
  std::string content;  // cleaned, never empty
  std::vector<AttachmentRef> attachments;
  bool voice_reply = false;
};
// A frame refused before it reaches the agent: the error frame's content.
struct RejectedFrame {
  std::string error;
  std::optional<std::string> unknown_type;  // set for a "type" no handler knows
};
using ClientFrame = std::variant<PingFrame, CommandFrame, MessageFrame, RejectedFrame>;

ClientFrame parse_client_frame(std::string_view text);

// ---- stream events to frames --------------------------------------------------------------

// The frame of one stream event at `level`, or nothing (text fragments, usage, statistics).
std::optional<Json> map_stream_event(const runtime::llm::StreamEvent& event, VerboseLevel level);

// ---- the turn relay -----------------------------------------------------------------------

struct TurnStatistics {
  std::uint8_t compression_savings_pct = 0;
  std::optional<std::string> compressed_input;
  std::optional<double> compression_semantic_score;
  std::optional<double> adaptive_confidence;
  std::optional<Json> eco_counterfactual;
  std::optional<Json> graph_memory_receipt;
  std::optional<std::string> adaptive_eco_effective_mode;
  std::optional<std::string> adaptive_eco_recommended_mode;
  std::optional<std::vector<std::string>> adaptive_eco_reason_codes;

  static TurnStatistics from_record(const Json& record);
};

// Collects a turn's events into frames. Reply text is held back and sent as one
// "text_delta" once 200 bytes have gathered, 100 ms after the first held fragment, or
// before any other frame, so text and tool frames keep the model's order.
class TurnRelay {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kImmediateFlushBytes = 200;
  static constexpr std::chrono::milliseconds kFlushDelay{100};

  // Frames to send now, in order.
  std::vector<Json> on_event(const runtime::llm::StreamEvent& event, VerboseLevel level, Clock::time_point now);
  // The flush deadline passed.
  std::vector<Json> on_deadline();
  // The stream ended.
  std::vector<Json> finish();
  // When held text must go out; nothing while no text is held.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  const std::string& reply() const { return reply_; }
  const types::TokenUsage& usage() const { return usage_; }
  const TurnStatistics& statistics() const { return stats_; }

 private:
  void flush(std::vector<Json>& out);

  std::string reply_;
  std::string pending_;
  std::optional<Clock::time_point> deadline_;
  types::TokenUsage usage_;
  TurnStatistics stats_;
};

// ---- final frame --------------------------------------------------------------------------

// "low" to "critical" from the input tokens against a 200,000-token context.
std::string_view context_pressure(std::uint64_t input_tokens);

struct FinalFrameInput {
  std::string reply;  // all text fragments of the turn
  types::TokenUsage usage;
  TurnStatistics stats;
  std::uint64_t turn_wall_ms = 0;
  std::optional<std::string> skill_draft_path;
  // From the turn's own result once it has finished; null when unknown.
  std::optional<std::uint32_t> iterations;
  std::optional<double> cost_usd;
};

struct FinalFrame {
  Json frame;
  bool silent = false;
  std::string content;  // the reply shown (empty for a silent turn)
};

// The "response" or "silent_complete" frame of a turn.
FinalFrame build_final_frame(const FinalFrameInput& in);
// The reply as the user sees it: think spans and directives removed, or the placeholder.
std::string final_content(std::string_view reply, const types::TokenUsage& usage, bool& silent);

// ---- agent list ---------------------------------------------------------------------------

Json agent_list_entries(const std::vector<types::AgentEntry>& agents);
// A fingerprint of the list that changes when any agent's entry does.
std::uint64_t agent_list_fingerprint(const Json& agents);
using base::siphash13;

}  // namespace kestovan::api::ws
