#pragma once
// Reads a chat socket's next whole message piece by piece through an InboundAssembler, so
// a socket never holds more of an unfinished message than the assembler keeps. Generic over
// the WebSocket stream, so the fuzz target drives the same code over an in-memory stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <expected>
#include <string_view>

#include "ws/ws_limits.hpp"

namespace kestovan::api::ws {

// The most one read takes from the socket.
inline constexpr std::size_t kInboundPieceBytes = 16 * 1024;

// `on_progress(true)` follows every piece of a message that is not complete yet, and
// `on_progress(false)` its end, so the caller can hold the message to its time limit.
template <class WebSocket, class OnProgress>
boost::asio::awaitable<std::expected<InboundMessage, boost::system::error_code>> read_inbound_message(
    WebSocket& ws, boost::beast::flat_buffer& piece, InboundAssembler& inbound, OnProgress&& on_progress) {
  for (;;) {
    boost::system::error_code ec;
    co_await ws.async_read_some(piece, kInboundPieceBytes, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    if (!inbound.in_message()) inbound.begin(ws.got_text());
    const auto data = piece.cdata();
    inbound.add(std::string_view(static_cast<const char*>(data.data()), data.size()));
    piece.consume(piece.size());
    if (ws.is_message_done()) {
      on_progress(false);
      co_return inbound.finish();
    }
    on_progress(true);
  }
}

}  // namespace kestovan::api::ws
