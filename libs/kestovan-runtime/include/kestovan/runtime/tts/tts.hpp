#pragma once
// Speech from text on this machine: a Piper voice model run as a child process, or the macOS
// `say` program (only on macOS). Kokoro assets may be installed but cannot speak yet; the
// cascade records that as a failed attempt.
//
// Engines run as children with an allowlisted environment, a time limit and a private
// temporary folder that is removed afterwards.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/config/speech_terminal.hpp"

namespace kestovan::runtime::tts {

struct TtsResult {
  std::string audio;  // the file's bytes
  std::string format;
  std::string provider;  // "piper" or "macos_say"
  std::uint64_t duration_estimate_ms = 0;
};

struct LocalTtsOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};  // per engine run
};

inline constexpr std::string_view kSayProgram = "/usr/bin/say";
inline constexpr std::uint64_t kMaxPiperOutputBytes = 10 * 1024 * 1024;
inline constexpr std::uint64_t kMinPiperOutputBytes = 44;  // more than a WAVE header alone
inline constexpr std::size_t kPiperStderrCut = 400;

// 400 ms per white-space separated word, at least 500 ms.
std::uint64_t estimate_duration_ms(std::string_view text);

// True on macOS when "/usr/bin/say" is a file; never elsewhere.
bool macos_say_available();

// The engine cascade: Kokoro (always fails for now), `say` first when preferred, Piper, then
// `say`. The error lists every failed attempt.
boost::asio::awaitable<std::expected<TtsResult, std::string>> synthesize_local_tts(std::string text,
                                                                                   types::LocalVoiceConfig voice,
                                                                                   LocalTtsOptions options = {});

boost::asio::awaitable<std::expected<TtsResult, std::string>> synthesize_piper_local(std::string text,
                                                                                     types::LocalVoiceConfig voice,
                                                                                     LocalTtsOptions options = {});

// 16-bit little-endian 22050 Hz WAVE from `say`.
boost::asio::awaitable<std::expected<TtsResult, std::string>> synthesize_macos_say(
    std::string text, std::optional<std::string> voice_name, LocalTtsOptions options = {});

}  // namespace kestovan::runtime::tts
