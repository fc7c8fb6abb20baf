#pragma once
// DaemonInfo: what a separately started daemon writes about itself to "daemon.json" in the
// data home, and what the desktop shell reads to find it. Every member is required, a
// member given twice is refused, others are ignored; the positional form (an array of the
// five values in this order) reads as well.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::api {

inline constexpr std::string_view kDaemonInfoFileName = "daemon.json";

struct DaemonInfo {
  std::uint32_t pid = 0;
  std::string listen_addr;
  std::string started_at;
  std::string version;
  std::string platform;

  friend bool operator==(const DaemonInfo&, const DaemonInfo&) = default;
  static constexpr std::string_view record_name = "DaemonInfo";
  static constexpr auto fields = base::record_fields(base::field("pid", &DaemonInfo::pid).required(),
                                                     base::field("listen_addr", &DaemonInfo::listen_addr).required(),
                                                     base::field("started_at", &DaemonInfo::started_at).required(),
                                                     base::field("version", &DaemonInfo::version).required(),
                                                     base::field("platform", &DaemonInfo::platform).required());
};

}  // namespace kestovan::api
