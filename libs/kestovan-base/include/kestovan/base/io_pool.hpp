#pragma once
// The daemon's asynchronous runtime: one worker thread per core, each running an io_context
// of its own. Work started on a worker's executor (a connection, everything a request
// spawns) keeps to that worker, so a request's steps follow each other on one thread with
// warm caches. One io_context shared by every thread would wake an idle thread (the one
// idle longest) for nearly every step instead, and move the request's data to its core.
//
//   IoPool pool;                       // one worker per core, at least two
//   if (auto started = pool.start(); !started) ...
//   server = HttpServer::bind(pool.executor(), address, options, pool.executors());
//   ...
//   pool.stop();                       // no handler runs any more; threads joined
//   ... drop what holds the pool's timers and sockets ...
//   pool.shutdown();                   // destroys the work still queued, then the contexts
//
// The first worker's executor is the pool's own: long-lived loops and anything not tied to
// a connection run there.
//
// Nothing moves between workers: a handler that takes long holds up every connection of its
// worker, and a worker whose thread the system has put aside waits with its connections
// while other workers may be idle.

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kestovan::base {

class IoPool {
 public:
  // `workers` 0: one per core, at least two. `stack_bytes` 0: the system's default size.
  explicit IoPool(unsigned workers = 0, std::size_t stack_bytes = 0);
  // Stops, joins and shuts down.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the worker threads; each runs until stop(), even with no work queued. Fails with
  // the system's reason when a thread cannot be made (none is left running then).
  std::expected<void, std::string> start();
  // Makes every worker return and joins them; handlers still queued are kept, unrun.
  // Idempotent; not from a worker thread.
  void stop();
  // Destroys what every context still holds (queued handlers, suspended coroutines) while
  // all of them still exist, then the contexts' services: a coroutine suspended on one
  // context may own a timer or socket of another. Stops first; idempotent. Nothing may use
  // the pool's executors afterwards.
  void shutdown();

  std::size_t size() const { return contexts_.size(); }
  // The first worker's context and executor.
  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  // Every worker's executor, the first one's first.
  std::vector<boost::asio::any_io_executor> executors() const;

 private:
  class Context;
  std::size_t stack_bytes_;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<pthread_t> threads_;
  bool shut_down_ = false;
};

}  // namespace kestovan::base
