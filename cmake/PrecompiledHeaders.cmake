# Precompiled third-party headers: the JSON, formatting, Asio and spdlog headers most library
# sources include take several seconds to parse, once for every unity batch without these.
#
# One precompiled header serves every library target (REUSE_FROM), so it is compiled once per
# build, with the libraries' warnings and the definitions kestovan-base passes on (spdlog's and
# fmt's). Its users all compile with -pthread, as the header does: some libraries get it from
# their dependencies and some not, and GCC refuses a header built with another _REENTRANT
# (CMake passes -Winvalid-pch, so under -Werror that fails the build instead of passing
# silently).
#
# The tests use none: a shared test header saved them about 2 % and made every test batch
# wait for it, while without one they compile on the other cores as the library header is
# built. In the ci build on 4 cores the libraries' batches took 10-17 % less CPU relative to
# the test batches of the same build (the header itself about 10 s), and no core waited.
# The asan build uses it too: its libraries, clean on 4 cores, took 1039 CPU-s with it and
# 1086 without (the same wall time). The dev build gained 1.6 % (948 against 963 CPU-s), within
# what a second run moves, and keeps it off; so does tsan (1.2 % over three pairs of clean builds
# on 3 cores, 0.2-2.7 %: its largest instrumented batches gained nothing), and so do the fuzz
# targets, which are built by clang.
option(KESTOVAN_PCH "Precompile the heavy third-party headers" OFF)

set(KESTOVAN_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/io_context.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>)

if(KESTOVAN_PCH AND NOT KESTOVAN_FUZZ)
  set(_pch_src ${CMAKE_CURRENT_BINARY_DIR}/kestovan_pch.cpp)
  file(WRITE ${_pch_src} "// The source the shared precompiled headers are built with.\n")
  add_library(kestovan-pch STATIC ${_pch_src})
  target_link_libraries(kestovan-pch PRIVATE nlohmann_json::nlohmann_json Boost::headers spdlog::spdlog fmt::fmt)
  target_compile_options(kestovan-pch PRIVATE ${KESTOVAN_WARNINGS} -pthread)
  target_precompile_headers(kestovan-pch PRIVATE ${KESTOVAN_PCH_HEADERS})
endif()

# kestovan_use_pch(<target> LIBRARY|TEST): a library target compiles with the shared header;
# a test target with none (see above).
function(kestovan_use_pch target kind)
  if(kind STREQUAL "LIBRARY" AND TARGET kestovan-pch)
    target_precompile_headers(${target} REUSE_FROM kestovan-pch)
    target_compile_options(${target} PRIVATE -pthread)
  endif()
endfunction()
