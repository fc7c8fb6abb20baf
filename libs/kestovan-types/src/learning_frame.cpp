#include "kestovan/types/learning_frame.hpp"

#include <fmt/format.h>

#include <limits>

#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

namespace {

bool blank(std::string_view s) { return base::utf8::trim(s).empty(); }

}  // namespace

std::string default_frame_version() { return "1"; }

std::string LearningFrameError::to_string() const {
  struct Visitor {
    std::string operator()(const UnsupportedVersion& e) const {
      return "frame_version must be \"1\", got " + base::utf8::debug_quoted(e.received);
    }
    std::string operator()(const EmptyRunId&) const { return "run_id must be non-empty"; }
    std::string operator()(const EmptyIntent&) const { return "intent must be non-empty"; }
    std::string operator()(const EpisodeTooLong& e) const {
      return fmt::format("episode exceeds max length ({} > {} bytes)", e.length, e.limit);
    }
    std::string operator()(const FrameTooLarge& e) const {
      return fmt::format("serialized frame exceeds max length ({} > {} bytes)", e.length, e.limit);
    }
  };
  return std::visit(Visitor{}, case_);
}

std::expected<void, LearningFrameError> LearningFrameV1::validate(std::size_t max_episode_bytes,
                                                                  std::size_t max_frame_bytes) const {
  if (frame_version != "1")
    return std::unexpected(LearningFrameError(LearningFrameError::UnsupportedVersion{frame_version}));
  if (blank(run_id)) return std::unexpected(LearningFrameError(LearningFrameError::EmptyRunId{}));
  if (blank(intent)) return std::unexpected(LearningFrameError(LearningFrameError::EmptyIntent{}));
  if (episode.size() > max_episode_bytes)
    return std::unexpected(LearningFrameError(LearningFrameError::EpisodeTooLong{episode.size(), max_episode_bytes}));

  std::size_t length = 0;
  try {
    length = base::to_json(*this).size();
  } catch (const std::exception&) {
    // A frame that cannot be written is reported as too large rather than as valid.
    length = max_frame_bytes == std::numeric_limits<std::size_t>::max() ? max_frame_bytes : max_frame_bytes + 1;
  }
  if (length > max_frame_bytes)
    return std::unexpected(LearningFrameError(LearningFrameError::FrameTooLarge{length, max_frame_bytes}));
  return {};
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::LearningFrameV1);
