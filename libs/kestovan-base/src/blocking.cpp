#include "kestovan/base/blocking.hpp"

#include <openssl/crypto.h>

namespace kestovan::base {

namespace {

boost::asio::thread_pool& make_blocking_pool() {
  // At exit the pool stops and joins its threads as its static storage goes. Tasks use
  // OpenSSL (identifiers, hashes, TLS), which keeps state per thread, freed as a thread
  // ends only while OpenSSL itself is still set up, and which tears down at exit from a
  // handler registered when it is first set up. Exit runs handlers and static destructors
  // in reverse order of registration, so OpenSSL is set up in full (its configuration
  // included) before the pool exists: its teardown then follows the joining of the
  // threads, instead of leaving every thread's state behind.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // Blocking work waits on locks, disks and remote servers, so the pool is wider than the
  // CPU count; the SQLite pool (at most 512 connections) bounds database work on its own.
  static boost::asio::thread_pool pool(64);
  return pool;
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool& pool = make_blocking_pool();
  return pool;
}

WarmPool& blocking_jobs() {
  // Made after the executor pool, and so gone before it at exit: a job that ends late may
  // still post to the executor pool. The width is the executor pool's, for the same reason.
  blocking_pool();
  static WarmPool jobs(64);
  return jobs;
}

}  // namespace kestovan::base
