# Compiler launcher, linker and warning flags shared by every target.

find_program(KESTOVAN_CCACHE ccache)
if(KESTOVAN_CCACHE)
  # CCACHE_BASEDIR lets clones in other folders (CI) hit the same cache entries; so does
  # CCACHE_NOHASHDIR for the builds with debug information (sanitizers, fuzz), which ccache
  # otherwise keys on the build folder. The sloppiness lets it cache the sources compiled
  # with a precompiled header (cmake/PrecompiledHeaders.cmake) and the header itself.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${KESTOVAN_CCACHE})
endif()

# Boost.Asio and Boost.Beast are compiled once, in kestovan-base (src/boost_sources.cpp),
# rather than in every unity batch that includes them; every target must see the same two
# definitions, so they are set for the whole tree.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

find_program(KESTOVAN_MOLD mold)
if(KESTOVAN_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
# Links run two at a time: mold spreads each one over every core already, and a sanitizer
# build's test executable takes gigabytes to link, beside a compile job on every core.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kestovan_link=2)
set(CMAKE_JOB_POOL_LINK kestovan_link)

set(KESTOVAN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-missing-field-initializers)
# g++ 12 reports a mismatched new/delete inside Boost.Asio's coroutine frames when optimising;
# the frame allocator is asio's own and matched, so the report is a compiler false positive.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KESTOVAN_WARNINGS -Wno-mismatched-new-delete)
  # Likewise its -Wmaybe-uninitialized fires on engaged std::optional members after inlining.
  list(APPEND KESTOVAN_WARNINGS -Wno-maybe-uninitialized)
endif()
# Unity builds (the ci preset) compile each batch of sources as one file that includes
# them, so g++ takes every source's anonymous-namespace types for header types and
# warns on each class that holds one.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KESTOVAN_WARNINGS -Wno-subobject-linkage)
endif()
# The presets join forty-eight sources to a batch. Every batch parses the same heavy headers and
# generates its own copy of each inline function and template it uses, which was about a third
# of a batch of twenty-four; batches twice the size do that half as often (under
# ThreadSanitizer the runtime library and its tests took a third less CPU), at up to about
# 3.4 GB of memory for the largest test batches (the Makefile's job count allows for it).
if(KESTOVAN_WERROR)
  list(APPEND KESTOVAN_WARNINGS -Werror)
endif()

# Flags for the test code alone (the test executables, tests/support, tests/e2e), after the
# build type's: the presets compile it at -O0, since optimising test bodies costs most of a
# test batch's compile time and gains the test runs little. The libraries under test keep
# the build type's flags, sanitizers and debug information included.
set(KESTOVAN_TEST_CXX_FLAGS "" CACHE STRING "Compile flags appended for test sources")
separate_arguments(KESTOVAN_TEST_OPTIONS UNIX_COMMAND "${KESTOVAN_TEST_CXX_FLAGS}")
# The asan preset also leaves UndefinedBehaviorSanitizer out of the test code: its checks
# cost about a third of a test batch's compile and would guard only the test bodies. The
# libraries keep them (less the four below), and AddressSanitizer stays on everywhere. One thing goes with it: a
# header function that both a test and a library instantiate may be linked from the test's
# unchecked copy.

# The asan preset leaves four of UndefinedBehaviorSanitizer's checks out of the libraries too:
# they instrument nearly every memory access and together cost about a fifth of the libraries'
# compile, for little that the other checks and builds miss. object-size is a subset of
# what AddressSanitizer checks on every access; null is mostly seen anyway, as a dereference
# of null faults in every build and AddressSanitizer reports where (a reference bound to null,
# or a member call that never reads through it, goes unseen); alignment guards misaligned
# loads, which x86-64 performs, and the libraries only reinterpret memory as bytes or as the
# socket addresses the system aligns; pointer-overflow catches a pointer computed past the
# address space, which AddressSanitizer reports once it is read. vptr stays on: a downcast
# to the wrong class is caught by nothing else, and it costs little.


# The asan preset links its executables without position independence (-no-pie): the
# UndefinedBehaviorSanitizer's check records make a test executable's data some 200 MB of
# pointers, which a position-independent executable relocates, page by page, at every
# start, and every test case is a process of its own.

# The tsan preset builds Boost.Asio without std::atomic: its reference counts then drop with
# one acquire-release operation instead of a release and a separate acquire fence, which
# ThreadSanitizer cannot see, and which made it report the last owner's delete of a strand
# as racing with another thread's decrement.
