#pragma once
// A running io_context for the webhook adapters' tests, a real HTTP client standing in for
// the platform's callbacks, and a way to drain what an adapter queued.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/http_client.hpp"
#include "support/async.hpp"

namespace kestovan::channels::hooktest {

namespace asio = boost::asio;

struct Answer {
  unsigned status = 0;
  std::string body;
};

class HookFixture : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  std::vector<std::shared_ptr<ChannelAdapter>> started;

  ~HookFixture() override {
    for (auto& a : started) on_io(a->stop());
    work.reset();
    io.stop();
    runner.join();
  }

  template <class T>
  T on_io(asio::awaitable<T> aw) {
    return kestovan::test::run_on(io, std::move(aw));
  }

  // Options that keep the listener on loopback, on an ephemeral port, with the platform's
  // REST side at `api_base`.
  static hooks::HookOptions loopback(std::string api_base) {
    hooks::HookOptions o;
    o.bind_address = "127.0.0.1";
    o.api_base = std::move(api_base);
    o.queue_wait = std::chrono::milliseconds(200);
    return o;
  }

  // Starts the adapter and waits for its listener's port.
  template <class A>
  std::pair<ChannelStream, std::uint16_t> start(const std::shared_ptr<A>& adapter) {
    auto stream = on_io(adapter->start());
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error());
    started.push_back(adapter);
    auto port = on_io(adapter->bound_port());
    EXPECT_TRUE(port.has_value());
    return {std::move(*stream), port.value_or(0)};
  }

  Answer request(std::string method, std::uint16_t port, const std::string& target, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::HttpRequest r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.body = std::move(body);
    for (auto& [k, v] : headers) r.header(k, v);
    base::HttpClient client;
    auto got = on_io(client.send(std::move(r)));
    if (!got) return {0, got.error().message};
    return {got->status, got->body};
  }
  Answer post(std::uint16_t port, const std::string& target, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request("POST", port, target, std::move(body), std::move(headers));
  }

  // What the adapter queued so far (the handlers queue before they answer).
  static std::vector<ChannelMessage> queued(ChannelStream& stream) {
    std::vector<ChannelMessage> out;
    while (auto m = stream.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // Waits for the stream's end; false when a message came instead.
  bool ends(ChannelStream& stream) { return !on_io(stream.receive()).has_value(); }
};

inline std::string text_of(const ChannelContent& c) {
  if (const auto* t = std::get_if<content::Text>(&c)) return t->text;
  return "<not text>";
}

}  // namespace kestovan::channels::hooktest
