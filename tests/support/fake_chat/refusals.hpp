// Scripted refusals shared by the chat platform profiles: "the nth call from now on answers
// this" for a platform whose calls otherwise succeed.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "support/http_server.hpp"

namespace kestovan::test {

class Refusals {
 public:
  void refuse(std::size_t n, ScriptedResponse answer) {
    std::lock_guard lock(mu_);
    refused_[calls_ + n] = std::move(answer);
  }
  // Counts one call; its scripted refusal, if any.
  std::optional<ScriptedResponse> next() {
    std::lock_guard lock(mu_);
    auto it = refused_.find(++calls_);
    if (it == refused_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::size_t calls_ = 0;
  std::map<std::size_t, ScriptedResponse> refused_;
};

}  // namespace kestovan::test
