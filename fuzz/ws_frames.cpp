// WebSocket frames as the agent chat reads them: the chat's own message reader over an
// in-memory connection, each chat message then parsed as the chat parses it. The first byte
// picks the mode:
// - even: raw frame bytes after a valid handshake, read in pieces of any size. Whatever
//   they hold, reading ends, the socket never holds more than the text limit and its share
//   of the budget, the budget is whole again afterwards, every text is valid UTF-8 and
//   parsing a message gives readable error texts.
// - odd: messages (text or binary, cut into fragments) that a real client sends; the reader
//   gives back each one in order: the text as sent, or the refusal its size calls for.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <vector>

#include "byte_reader.hpp"
#include "fuzz_check.hpp"
#include "ws/chat_frames.hpp"
#include "ws/inbound_reader.hpp"

namespace fuzz_ws_frames {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using kestovan::api::ws::InboundAssembler;
using kestovan::api::ws::InboundMessage;
using kestovan::api::ws::PartialFrameBudget;
using kestovan::fuzz::ByteReader;
using Kind = InboundMessage::Kind;
using WsStream = websocket::stream<beast::test::stream>;

// Small limits, so that inputs of a few kilobytes reach every refusal.
constexpr std::size_t kMaxText = 512;
constexpr std::size_t kBudget = 300;
constexpr std::size_t kMaxMessage = 4096;

constexpr std::string_view kHandshake =
    "GET /api/agents/x/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

void check_parse(const std::string& text) {
  auto frame = kestovan::api::ws::parse_client_frame(text);
  if (const auto* rejected = std::get_if<kestovan::api::ws::RejectedFrame>(&frame))
    kestovan::fuzz::check_error_text(rejected->error);
}

// Reads messages until the connection ends, checking what the socket holds on the way.
asio::awaitable<void> serve(WsStream& ws, PartialFrameBudget& budget, std::vector<InboundMessage>& out, bool& ended) {
  boost::system::error_code ec;
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    InboundAssembler inbound(budget, kMaxText);
    beast::flat_buffer piece;
    for (;;) {
      auto got = co_await kestovan::api::ws::read_inbound_message(ws, piece, inbound, [&](bool) {
        FUZZ_CHECK(inbound.held() <= std::min(kMaxText, kBudget), std::to_string(inbound.held()));
        FUZZ_CHECK(budget.in_use() == inbound.held(), std::to_string(budget.in_use()));
      });
      if (!got) break;
      FUZZ_CHECK(budget.in_use() == 0, "a finished message still holds budget");
      switch (got->kind) {
        case Kind::Text:
          FUZZ_CHECK(got->text.size() == got->size && got->size <= std::min(kMaxText, kBudget), got->text);
          FUZZ_CHECK(kestovan::base::utf8::is_valid(got->text), got->text);
          check_parse(got->text);
          break;
        case Kind::TooLarge:
          FUZZ_CHECK(got->text.empty() && got->size > kMaxText, std::to_string(got->size));
          break;
        case Kind::Busy:
          FUZZ_CHECK(got->text.empty() && got->size > kBudget && got->size <= kMaxText, std::to_string(got->size));
          break;
        case Kind::Binary:
          FUZZ_CHECK(got->text.empty(), "binary bytes were kept");
          break;
      }
      out.push_back(std::move(*got));
    }
  }
  ended = true;
}

void raw_mode(ByteReader& in) {
  asio::io_context io;
  beast::test::stream server_end(io), client_end(io);
  server_end.connect(client_end);
  server_end.read_size(1 + in.byte() % 64);
  server_end.append(kHandshake);
  server_end.append(in.rest());
  server_end.close_remote();
  WsStream ws(std::move(server_end));
  ws.read_message_max(kMaxMessage);
  PartialFrameBudget budget(kBudget);
  std::vector<InboundMessage> got;
  bool ended = false;
  asio::co_spawn(io, serve(ws, budget, got, ended), asio::detached);
  io.run();
  FUZZ_CHECK(ended, "reading did not end");
  FUZZ_CHECK(budget.in_use() == 0, std::to_string(budget.in_use()));
}

struct Sent {
  bool text;
  std::string bytes;
  std::vector<std::size_t> cuts;  // fragment lengths
};

asio::awaitable<void> send_all(WsStream& ws, const std::vector<Sent>& messages, bool& sent) {
  boost::system::error_code ec;
  co_await ws.async_handshake("localhost", "/api/agents/x/ws", asio::redirect_error(asio::use_awaitable, ec));
  FUZZ_CHECK(!ec, ec.message());
  for (const auto& m : messages) {
    ws.binary(!m.text);
    std::size_t at = 0;
    for (std::size_t cut : m.cuts) {
      const std::size_t n = std::min(cut, m.bytes.size() - at);
      co_await ws.async_write_some(false, asio::buffer(m.bytes.data() + at, n),
                                   asio::redirect_error(asio::use_awaitable, ec));
      FUZZ_CHECK(!ec, ec.message());
      at += n;
    }
    co_await ws.async_write_some(true, asio::buffer(m.bytes.data() + at, m.bytes.size() - at),
                                 asio::redirect_error(asio::use_awaitable, ec));
    FUZZ_CHECK(!ec, ec.message());
  }
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  sent = true;
}

void round_trip_mode(ByteReader& in) {
  asio::io_context io;
  beast::test::stream server_end(io), client_end(io);
  server_end.connect(client_end);
  server_end.read_size(1 + in.byte() % 64);
  std::vector<Sent> messages;
  while (!in.empty() && messages.size() < 16) {
    Sent m;
    m.text = in.flag();
    const std::size_t len = static_cast<std::size_t>(in.byte()) * (1 + in.byte() % 4);
    for (std::size_t i = 0; i < len; ++i) m.bytes += static_cast<char>(in.byte() & (m.text ? 0x7f : 0xff));
    for (std::size_t cuts = in.byte() % 4; cuts > 0; --cuts) m.cuts.push_back(in.byte());
    messages.push_back(std::move(m));
  }
  WsStream server(std::move(server_end));
  WsStream client(std::move(client_end));
  server.read_message_max(kMaxMessage);
  PartialFrameBudget budget(kBudget);
  std::vector<InboundMessage> got;
  bool ended = false, sent = false;
  asio::co_spawn(io, serve(server, budget, got, ended), asio::detached);
  asio::co_spawn(io, send_all(client, messages, sent), asio::detached);
  io.run();
  FUZZ_CHECK(ended && sent, "the exchange did not finish");
  FUZZ_CHECK(got.size() == messages.size(), std::to_string(got.size()));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    FUZZ_CHECK(got[i].size == m.bytes.size(), std::to_string(got[i].size));
    const Kind expected = !m.text                     ? Kind::Binary
                          : m.bytes.size() > kMaxText ? Kind::TooLarge
                          : m.bytes.size() > kBudget  ? Kind::Busy
                                                      : Kind::Text;
    FUZZ_CHECK(got[i].kind == expected, std::to_string(static_cast<int>(got[i].kind)));
    if (expected == Kind::Text) FUZZ_CHECK(got[i].text == m.bytes, got[i].text);
  }
  FUZZ_CHECK(budget.in_use() == 0, std::to_string(budget.in_use()));
}

}  // namespace

extern "C" int FUZZ_ENTRY(ws_frames)(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  if (in.byte() % 2 == 0)
    raw_mode(in);
  else
    round_trip_mode(in);
  return 0;
}

}  // namespace fuzz_ws_frames
