#include "kestovan/base/io_pool.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <optional>
#include <system_error>
#include <thread>

namespace kestovan::base {

namespace asio = boost::asio;

// An io_context whose shutdown can be split from its destruction, and that keeps running
// while it has no work.
class IoPool::Context : public asio::io_context {
 public:
  Context() : asio::io_context(1), guard_(asio::make_work_guard(*this)) {}
  void release() { guard_.reset(); }
  void shut_down() { asio::io_context::shutdown(); }
  void destroy_services() { asio::io_context::destroy(); }

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

namespace {

void* run_context(void* arg) {
  static_cast<asio::io_context*>(arg)->run();
  return nullptr;
}

}  // namespace

IoPool::IoPool(unsigned workers, std::size_t stack_bytes) : stack_bytes_(stack_bytes) {
  const unsigned count = workers > 0 ? workers : std::max(2u, std::thread::hardware_concurrency());
  contexts_.reserve(count);
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>());
}

IoPool::~IoPool() {
  stop();
  shutdown();
}

std::expected<void, std::string> IoPool::start() {
  if (!threads_.empty()) return {};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes_ > 0) pthread_attr_setstacksize(&attr, stack_bytes_);
  for (auto& context : contexts_) {
    pthread_t thread{};
    if (int rc = pthread_create(&thread, &attr, run_context, context.get()); rc != 0) {
      pthread_attr_destroy(&attr);
      stop();
      return std::unexpected(std::error_code(rc, std::generic_category()).message());
    }
    threads_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  return {};
}

void IoPool::stop() {
  if (shut_down_) return;  // the contexts are gone; so are the threads
  for (auto& context : contexts_) {
    context->release();
    context->stop();
  }
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
}

void IoPool::shutdown() {
  if (shut_down_) return;
  stop();
  shut_down_ = true;
  for (auto& context : contexts_) context->shut_down();
  for (auto& context : contexts_) context->destroy_services();
}

asio::io_context& IoPool::context() { return *contexts_.front(); }

asio::any_io_executor IoPool::executor() { return contexts_.front()->get_executor(); }

std::vector<asio::any_io_executor> IoPool::executors() const {
  std::vector<asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (const auto& context : contexts_) out.push_back(context->get_executor());
  return out;
}

}  // namespace kestovan::base
