#include "kestovan/base/blocking.hpp"

namespace kestovan::base {

boost::asio::thread_pool& blocking_pool() {
  // Blocking work waits on locks, disks and remote servers, so the pool is wider than the
  // CPU count; the SQLite pool (at most 512 connections) bounds database work on its own.
  static boost::asio::thread_pool pool(64);
  return pool;
}

}  // namespace kestovan::base
