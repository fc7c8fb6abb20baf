#pragma once
// Work that runs on threads outside an execution context and ends by posting its result to
// it (a blocking task, a large-stack serializer, a network transfer). Each job holds a ticket
// taken on the context; the context's destruction waits until every ticket is released, so a
// job never posts to, or drops a handler of, a context that is gone. A daemon stops its
// io_context and destroys it at shutdown whatever work is still outstanding, so tracked work
// alone does not cover this.
//
//   auto ticket = ForeignJobs::begin(asio::query(ex, asio::execution::context));
//   ... on the other thread: post to ex, drop everything that refers to the context, then
//   ticket.reset();
//
// A job that may wait on the outside world for long (a long poll, a slow server) gives an
// abort function with its ticket: the destruction calls it rather than wait for the job to
// end by itself, and the job then finishes soon, posting its last result as usual.

#include <boost/asio/execution_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kestovan::base {

class ForeignJobs : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ForeignJobs(boost::asio::execution_context& ctx) : service(ctx) {}

  // A ticket on `ctx`, held by one job until it is done with the context.
  static std::shared_ptr<void> begin(boost::asio::execution_context& ctx);
  // The same for a job that can be cut short. `abort` runs at most once, on the thread that
  // destroys the context (at once when that has begun already), and must not block; it may
  // run while the ticket is being released.
  static std::shared_ptr<void> begin(boost::asio::execution_context& ctx, std::function<void()> abort);

 private:
  // Services shut down newest first: this one waits while the context's scheduler still
  // exists, so the last posts of the jobs it waits for are queued and then destroyed.
  void shutdown() override;

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool shutting_down_ = false;
  std::uint64_t last_slot_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> aborts_;
};

}  // namespace kestovan::base
