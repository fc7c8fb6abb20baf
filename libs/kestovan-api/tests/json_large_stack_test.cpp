// The large-stack serializer against the lifetime of the io_context that waits for it.

#include "json_large_stack/json_large_stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <thread>

#include "api_fixture.hpp"
#include "support/async.hpp"

namespace kestovan::api {
namespace {

namespace asio = boost::asio;

struct SetOnDestruction {
  std::promise<void>* promise;
  ~SetOnDestruction() { promise->set_value(); }
};

asio::awaitable<void> serialize_and_note(AppStatePtr state, JsonBuilder builder, std::promise<void>* frame_gone,
                                         bool* resumed) {
  SetOnDestruction on_gone{frame_gone};
  co_await build_value_then_serialize_on_large_stack(std::move(state), std::move(builder), "{}");
  *resumed = true;
}

class LargeStackSerializer : public test::ApiTest {};

// A job still encoding when its server's io_context is stopped and destroyed: the context's
// destruction waits for the job to deliver, so the job never posts to freed memory (caught
// by AddressSanitizer and ThreadSanitizer when it does), and the waiting coroutine is
// dropped with the context instead of resumed.
TEST_F(LargeStackSerializer, AJobInFlightWhenTheContextGoesAwayDeliversBeforeItIsFreed) {
  start();
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  JsonBuilder builder = [&started, released](const AppState&) {
    started.set_value();
    released.wait();
    // Large enough that encoding it outlasts the rest of the context's teardown.
    nlohmann::json big = nlohmann::json::array();
    for (int i = 0; i < 200000; ++i) big.push_back(i);
    return big;
  };

  auto io = std::make_unique<asio::io_context>();
  std::promise<void> frame_gone;
  bool resumed = false;
  asio::co_spawn(*io, serialize_and_note(server->state(), builder, &frame_gone, &resumed), asio::detached);
  std::thread runner([&] { io->run(); });
  started.get_future().wait();
  io->stop();
  runner.join();

  auto& teardown = asio::use_service<kestovan::test::ContextTeardownSignal>(*io);
  std::thread releaser([begun = teardown.begun.get_future(), &release]() mutable {
    begun.wait();
    release.set_value();
  });
  io.reset();
  releaser.join();
  frame_gone.get_future().wait();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace kestovan::api
