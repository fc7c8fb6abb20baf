# Precompiled third-party headers: the JSON, formatting, Asio and GoogleTest headers most
# sources include take several seconds to parse, once for every unity batch without these.
#
# One precompiled header serves every library target and one every test target (REUSE_FROM),
# so each is compiled once per build. They are built with the libraries' flags and the
# definitions kestovan-base passes on (spdlog's and fmt's), so the compiler can use them
# everywhere; where it could not, -Winvalid-pch says so.
option(KESTOVAN_PCH "Precompile the heavy third-party headers" OFF)

set(KESTOVAN_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/io_context.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>)
set(KESTOVAN_PCH_TEST_HEADERS ${KESTOVAN_PCH_HEADERS} <boost/asio/use_future.hpp> <gtest/gtest.h> <gmock/gmock.h>)

if(KESTOVAN_PCH AND NOT KESTOVAN_FUZZ)
  set(_pch_src ${CMAKE_CURRENT_BINARY_DIR}/kestovan_pch.cpp)
  file(WRITE ${_pch_src} "// The source the shared precompiled headers are built with.\n")
  add_library(kestovan-pch STATIC ${_pch_src})
  target_link_libraries(kestovan-pch PRIVATE nlohmann_json::nlohmann_json Boost::headers spdlog::spdlog fmt::fmt)
  target_compile_options(kestovan-pch PRIVATE ${KESTOVAN_WARNINGS})
  target_precompile_headers(kestovan-pch PRIVATE ${KESTOVAN_PCH_HEADERS})
  if(KESTOVAN_BUILD_TESTS)
    add_library(kestovan-test-pch STATIC ${_pch_src})
    target_link_libraries(kestovan-test-pch PRIVATE nlohmann_json::nlohmann_json Boost::headers spdlog::spdlog
                                                    fmt::fmt GTest::gmock GTest::gtest)
    target_compile_options(kestovan-test-pch PRIVATE ${KESTOVAN_WARNINGS} ${KESTOVAN_TEST_OPTIONS})
    target_precompile_headers(kestovan-test-pch PRIVATE ${KESTOVAN_PCH_TEST_HEADERS})
  endif()
endif()

# kestovan_use_pch(<target> LIBRARY|TEST): the target compiles with the shared header.
function(kestovan_use_pch target kind)
  if(kind STREQUAL "TEST")
    set(_from kestovan-test-pch)
  else()
    set(_from kestovan-pch)
  endif()
  if(TARGET ${_from})
    target_precompile_headers(${target} REUSE_FROM ${_from})
  endif()
endfunction()
