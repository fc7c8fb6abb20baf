#pragma once
// What identifies one state of a file on disk, for texts kept between turns while their file
// is unchanged: a write changes its times or size, a rename or a new link its change time, a
// replacement its inode.

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

namespace kestovan::runtime::tools {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Whether a text read from a file of this stamp may be kept against the stamp. The clock that
// stamps changes is coarse (a tick of a few milliseconds), and a change after the read sets
// both times to the tick it happens in; so a later state can share this stamp only while both
// times are still the current tick, and a stamp one of whose times is older than a few ticks is
// safe. A stamp with whole seconds only comes from a file system that keeps no finer times,
// where the wait is seconds.
inline bool stamp_settled(const FileStamp& stamp) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  const bool fine = stamp.mtime.tv_nsec != 0 || stamp.ctime.tv_nsec != 0;
  const std::int64_t wait = fine ? 100'000'000 : 2'000'000'000;
  const std::int64_t older = std::min(ns(stamp.mtime), ns(stamp.ctime));
  return older + wait <= ns(now);
}

}  // namespace kestovan::runtime::tools
