#include "sqlite_wal_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <vector>

namespace kestovan::base::detail {

namespace {

// SQLite writes each frame of the write-ahead log as two writes, its 24-byte header and then
// its page, so a commit of forty pages makes eighty system calls. This file layer, wrapped
// around the default one, holds a commit's frames back and writes them as one run when the
// commit frame's page arrives; everything else goes through as it is.
//
// What it holds back is no committed data: the run is written out inside the write of the
// commit frame, before SQLite syncs the log or publishes the frames to other connections
// (whatever the synchronous level). Frames of a transaction not yet committed are read back
// only by their own connection, and every other call on the log writes the run out first.

constexpr int kFrameHeaderBytes = 24;
// The default layer writes at most 128 KiB less one byte in one call (it masks larger sizes),
// so runs go down in pieces of 64 KiB and are written out once they reach that.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

struct WalFile {
  sqlite3_file base{};  // first: SQLite sees this file
  sqlite3_file* real = nullptr;
  sqlite3_int64 start = 0;  // the file offset of held[0]
  std::vector<unsigned char> held;
  bool page_due = false;     // the last held write was a frame header
  bool commit_frame = false;  // that header is a commit frame's

  bool contiguous(sqlite3_int64 offset) const {
    return held.empty() || offset == start + static_cast<sqlite3_int64>(held.size());
  }
  void hold(const void* data, int amount, sqlite3_int64 offset) {
    if (held.empty()) start = offset;
    const auto* bytes = static_cast<const unsigned char*>(data);
    held.insert(held.end(), bytes, bytes + amount);
  }
  // Writes what is held; the real write's result.
  int write_out() {
    page_due = false;
    commit_frame = false;
    int rc = SQLITE_OK;
    for (std::size_t at = 0; at < held.size() && rc == SQLITE_OK; at += kPieceBytes) {
      const std::size_t n = std::min(kPieceBytes, held.size() - at);
      rc = real->pMethods->xWrite(real, held.data() + at, static_cast<int>(n),
                                  start + static_cast<sqlite3_int64>(at));
    }
    held.clear();
    return rc;
  }
};

// The real file sits after ours in the one allocation SQLite makes.
constexpr std::size_t kRealOffset = (sizeof(WalFile) + 15) / 16 * 16;

WalFile& wal(sqlite3_file* f) { return *reinterpret_cast<WalFile*>(f); }
const sqlite3_io_methods& real_methods(sqlite3_file* f) { return *wal(f).real->pMethods; }

int wal_close(sqlite3_file* f) {
  WalFile& w = wal(f);
  const int written = w.write_out();
  const int closed = w.real->pMethods->xClose(w.real);
  w.~WalFile();
  return written != SQLITE_OK ? written : closed;
}

int wal_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  if (int rc = wal(f).write_out(); rc != SQLITE_OK) return rc;
  return real_methods(f).xRead(wal(f).real, out, amount, offset);
}

int wal_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  WalFile& w = wal(f);
  if (amount == kFrameHeaderBytes && !w.page_due) {
    if (!w.contiguous(offset))
      if (int rc = w.write_out(); rc != SQLITE_OK) return rc;
    // Bytes 4 to 7 of a frame header hold the database size after a commit, zero otherwise.
    const auto* bytes = static_cast<const unsigned char*>(data);
    w.commit_frame = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    w.hold(data, amount, offset);
    w.page_due = true;
    return SQLITE_OK;
  }
  if (w.page_due && amount > 0 && w.contiguous(offset)) {
    w.hold(data, amount, offset);
    w.page_due = false;
    if (w.commit_frame || w.held.size() >= kPieceBytes) return w.write_out();
    return SQLITE_OK;
  }
  if (int rc = w.write_out(); rc != SQLITE_OK) return rc;
  return real_methods(f).xWrite(w.real, data, amount, offset);
}

int wal_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = wal(f).write_out(); rc != SQLITE_OK) return rc;
  return real_methods(f).xTruncate(wal(f).real, size);
}

int wal_sync(sqlite3_file* f, int flags) {
  if (int rc = wal(f).write_out(); rc != SQLITE_OK) return rc;
  return real_methods(f).xSync(wal(f).real, flags);
}

int wal_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = wal(f).write_out(); rc != SQLITE_OK) return rc;
  return real_methods(f).xFileSize(wal(f).real, size);
}

int wal_lock(sqlite3_file* f, int level) { return real_methods(f).xLock(wal(f).real, level); }
int wal_unlock(sqlite3_file* f, int level) { return real_methods(f).xUnlock(wal(f).real, level); }
int wal_check_reserved(sqlite3_file* f, int* out) { return real_methods(f).xCheckReservedLock(wal(f).real, out); }

int wal_file_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = wal(f).write_out(); rc != SQLITE_OK) return rc;
  return real_methods(f).xFileControl(wal(f).real, op, arg);
}

int wal_sector_size(sqlite3_file* f) { return real_methods(f).xSectorSize(wal(f).real); }
int wal_device(sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(wal(f).real); }

int wal_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const auto& m = real_methods(f);
  return m.iVersion >= 2 ? m.xShmMap(wal(f).real, region, size, extend, out) : SQLITE_IOERR_SHMMAP;
}
int wal_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const auto& m = real_methods(f);
  return m.iVersion >= 2 ? m.xShmLock(wal(f).real, offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void wal_shm_barrier(sqlite3_file* f) {
  const auto& m = real_methods(f);
  if (m.iVersion >= 2) m.xShmBarrier(wal(f).real);
}
int wal_shm_unmap(sqlite3_file* f, int delete_flag) {
  const auto& m = real_methods(f);
  return m.iVersion >= 2 ? m.xShmUnmap(wal(f).real, delete_flag) : SQLITE_OK;
}
int wal_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  if (int rc = wal(f).write_out(); rc != SQLITE_OK) return rc;
  const auto& m = real_methods(f);
  return m.iVersion >= 3 ? m.xFetch(wal(f).real, offset, amount, out) : SQLITE_OK;
}
int wal_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  const auto& m = real_methods(f);
  return m.iVersion >= 3 ? m.xUnfetch(wal(f).real, offset, p) : SQLITE_OK;
}

const sqlite3_io_methods kWalMethods = {
    3,           wal_close,        wal_read,        wal_write,      wal_truncate,
    wal_sync,    wal_file_size,    wal_lock,        wal_unlock,     wal_check_reserved,
    wal_file_control, wal_sector_size, wal_device,  wal_shm_map,    wal_shm_lock,
    wal_shm_barrier, wal_shm_unmap, wal_fetch,      wal_unfetch,
};

sqlite3_vfs* real_vfs(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }

int vfs_open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* real = real_vfs(v);
  // Only the log is wrapped; every other file is the real layer's own, in place.
  if ((flags & SQLITE_OPEN_WAL) == 0) return real->xOpen(real, name, f, flags, out_flags);
  auto* w = new (f) WalFile{};
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  w->real->pMethods = nullptr;
  const int rc = real->xOpen(real, name, w->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // A file the real layer gave methods to is closed even when its open failed.
    if (w->real->pMethods) w->real->pMethods->xClose(w->real);
    w->~WalFile();
    f->pMethods = nullptr;
    return rc;
  }
  w->base.pMethods = &kWalMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
  return real_vfs(v)->xDelete(real_vfs(v), name, sync_dir);
}
int vfs_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return real_vfs(v)->xAccess(real_vfs(v), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return real_vfs(v)->xFullPathname(real_vfs(v), name, n, out);
}
void* vfs_dl_open(sqlite3_vfs* v, const char* name) { return real_vfs(v)->xDlOpen(real_vfs(v), name); }
void vfs_dl_error(sqlite3_vfs* v, int n, char* out) { real_vfs(v)->xDlError(real_vfs(v), n, out); }
void (*vfs_dl_sym(sqlite3_vfs* v, void* handle, const char* symbol))(void) {
  return real_vfs(v)->xDlSym(real_vfs(v), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* v, void* handle) { real_vfs(v)->xDlClose(real_vfs(v), handle); }
int vfs_randomness(sqlite3_vfs* v, int n, char* out) { return real_vfs(v)->xRandomness(real_vfs(v), n, out); }
int vfs_sleep(sqlite3_vfs* v, int micros) { return real_vfs(v)->xSleep(real_vfs(v), micros); }
int vfs_current_time(sqlite3_vfs* v, double* out) { return real_vfs(v)->xCurrentTime(real_vfs(v), out); }
int vfs_last_error(sqlite3_vfs* v, int n, char* out) { return real_vfs(v)->xGetLastError(real_vfs(v), n, out); }
int vfs_current_time64(sqlite3_vfs* v, sqlite3_int64* out) {
  return real_vfs(v)->xCurrentTimeInt64(real_vfs(v), out);
}
int vfs_set_system_call(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr p) {
  return real_vfs(v)->xSetSystemCall(real_vfs(v), name, p);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs* v, const char* name) {
  return real_vfs(v)->xGetSystemCall(real_vfs(v), name);
}
const char* vfs_next_system_call(sqlite3_vfs* v, const char* name) {
  return real_vfs(v)->xNextSystemCall(real_vfs(v), name);
}

}  // namespace

int install_wal_write_coalescing() {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  // The wrapper speaks the version-3 interface and needs its calls from the layer below.
  if (!real || real->iVersion < 3) return SQLITE_ERROR;
  static sqlite3_vfs vfs{};
  vfs.iVersion = 3;
  vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = "kestovan-wal";
  vfs.pAppData = real;
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xGetLastError = vfs_last_error;
  vfs.xCurrentTimeInt64 = vfs_current_time64;
  vfs.xSetSystemCall = vfs_set_system_call;
  vfs.xGetSystemCall = vfs_get_system_call;
  vfs.xNextSystemCall = vfs_next_system_call;
  return sqlite3_vfs_register(&vfs, 1);
}

}  // namespace kestovan::base::detail
