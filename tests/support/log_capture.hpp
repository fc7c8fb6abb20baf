#pragma once
// Collects what one library's logger writes while the capture is alive, one entry per line
// as "<level> <message>" ("warning Config include resolution failed ... error=..."), with the
// logger raised to trace level meanwhile. Log texts and fields are behaviour in this
// system, so tests check them exactly.

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/log.hpp"

namespace kestovan::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view logger_name)
      : logger_(base::logger(logger_name)), sink_(std::make_shared<Sink>()) {
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  // Every line joined with "\n" (each line ends with one).
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  // Lines that begin with `prefix` ("warning Approval request timed out").
  std::size_t count(std::string_view prefix) const {
    auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  bool has(std::string_view prefix) const { return count(prefix) > 0; }
  void clear() { sink_->clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto level = spdlog::level::to_string_view(msg.level);
      std::string line(level.data(), level.size());
      line.push_back(' ');
      line.append(msg.payload.data(), msg.payload.size());
      lines_.push_back(std::move(line));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_{};
};

}  // namespace kestovan::test
