#include "json_large_stack/json_large_stack.hpp"

#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "api_log.hpp"
#include "kestovan/base/foreign_jobs.hpp"
#include "kestovan/base/json_text.hpp"

namespace kestovan::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kThreadSpawnBody = R"({"status":"error","detail":"thread_spawn"})";
constexpr std::string_view kPanicBody = R"({"status":"error","detail":"panic"})";

class LargeStackPool {
 public:
  using Job = std::function<void()>;

  static LargeStackPool& instance() {
    static LargeStackPool pool;
    return pool;
  }

  // False when the pool has no thread to run the job on.
  bool submit(Job job) {
    std::lock_guard lock(mu_);
    if (threads_.empty()) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  ~LargeStackPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (auto t : threads_) pthread_join(t, nullptr);
  }

 private:
  LargeStackPool() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, kLargeStackBytes);
    for (std::size_t i = 0; i < kLargeStackThreads; ++i) {
      pthread_t t;
      int rc = pthread_create(&t, &attr, &LargeStackPool::run, this);
      if (rc != 0) {
        api_log()->warn("json-large-stack: failed to spawn serializer thread error={}", std::strerror(rc));
        continue;
      }
      // Thread names hold 15 characters: "xw-api-json-large-stack" shortened.
      pthread_setname_np(t, "xw-api-json-lar");
      threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
  }

  static void* run(void* arg) {
    auto* self = static_cast<LargeStackPool*>(arg);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(self->mu_);
        self->cv_.wait(lock, [&] { return self->stopping_ || !self->jobs_.empty(); });
        if (self->jobs_.empty()) return nullptr;
        job = std::move(self->jobs_.front());
        self->jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<pthread_t> threads_;
  bool stopping_ = false;
};

std::string build_and_encode(AppStatePtr state, const JsonBuilder& builder, const std::string& encode_failure_body) {
  nlohmann::json value;
  try {
    value = builder(*state);
  } catch (...) {
    api_log()->warn("json-large-stack: serializer thread panicked");
    return std::string(kPanicBody);
  }
  state.reset();  // the value is built: the state is not needed for encoding
  try {
    return base::compact_json(value);
  } catch (const std::exception& e) {
    api_log()->warn("json-large-stack: JSON encoding failed error={}", e.what());
    return encode_failure_body;
  }
}

}  // namespace

asio::awaitable<std::string> build_value_then_serialize_on_large_stack(AppStatePtr state, JsonBuilder builder,
                                                                       std::string encode_failure_body) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [](auto handler, AppStatePtr st, JsonBuilder b, std::string failure) {
        using Handler = decltype(handler);
        // The handler's executor keeps work outstanding until the answer is posted to it.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // The context's destruction waits for the job (see ForeignJobs).
        auto ticket = base::ForeignJobs::begin(asio::query(ex, asio::execution::context));
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto deliver = [shared, ex](std::string bytes) {
          asio::post(ex, [shared, bytes = std::move(bytes)]() mutable { std::move (*shared)(std::move(bytes)); });
        };
        bool queued = LargeStackPool::instance().submit(
            [deliver, ticket, st = std::move(st), b = std::move(b), failure = std::move(failure)]() mutable {
              // Everything that refers to the context goes before the ticket: once that is
              // released, the context may be destroyed.
              {
                auto send = std::move(deliver);
                send(build_and_encode(std::move(st), b, failure));
              }
              b = nullptr;
              ticket.reset();
            });
        if (!queued) {
          api_log()->warn("json-large-stack: failed to spawn serializer thread error=no thread available");
          deliver(std::string(kThreadSpawnBody));
        }
      },
      asio::use_awaitable, std::move(state), std::move(builder), std::move(encode_failure_body));
}

}  // namespace kestovan::api
