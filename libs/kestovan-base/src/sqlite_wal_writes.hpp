#pragma once

namespace kestovan::base::detail {

// Makes the default SQLite file layer one that writes each commit's log frames in one run;
// SQLite's result code. Called once, before the first connection opens.
int install_wal_write_coalescing();

}  // namespace kestovan::base::detail
