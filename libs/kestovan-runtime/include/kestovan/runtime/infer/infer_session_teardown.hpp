#pragma once
// Deleting, in the background, the inference-service sessions of conversations the kernel
// drops (a killed agent, a reset or cleared session). Best effort: the caller never waits,
// learns no outcome, and every failure is swallowed; removing the stored control planes is
// the caller's business.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/memory/session.hpp"

namespace kestovan::runtime::infer_session_teardown {

// The remembered sessions a teardown deletes: those on the configured base URL, both sides
// normalised. Others are dropped, so the bearer key never goes to a URL read from stored data;
// with no configured URL nothing is deleted.
std::vector<memory::PersistedInferControlPlane> control_planes_to_tear_down(
    std::span<const memory::PersistedInferControlPlane> planes, const std::optional<std::string>& configured_base_url);

// One delete after another, each bounded in time (TESSIK_INFER_TEARDOWN_TIMEOUT_MS, default
// 10 s) so a silent service cannot hold up the rest of the list; a lost answer or a 5xx is
// tried once more, any other status is final.
boost::asio::awaitable<void> delete_handles(std::vector<memory::PersistedInferControlPlane> planes,
                                            std::optional<std::string> key);

// Deletes the listed sessions that live on the configured base URL. Runs on `executor` when
// given, else on a detached thread with a loop of its own. Nothing to delete starts nothing.
void spawn_infer_session_teardown_best_effort(std::vector<memory::PersistedInferControlPlane> planes,
                                              std::optional<std::string> configured_base_url,
                                              std::optional<boost::asio::any_io_executor> executor);

}  // namespace kestovan::runtime::infer_session_teardown
