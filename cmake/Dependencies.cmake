# Every external dependency is found here, once. Each comes from a Debian package
# installed by scripts/bootstrap.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Unicode-aware matching with a match limit, for the turn fact heuristics.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# Nostr keys: BIP-340 Schnorr signatures and ECDH (schnorrsig, extrakeys, ecdh modules).
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The MQTT channel's client.
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
# The document tools: PDF text, .xls read and .xlsx write.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
find_package(yaml-cpp REQUIRED)
# XML of the chat platforms that post it (WeCom); document type declarations are refused.
find_package(pugixml REQUIRED)
# The desktop shell's window system; the desktop library builds headless without it.
pkg_check_modules(DESKTOP_GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify keybinder-3.0)
find_package(date CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
# The programs' allocator: a turn makes thousands of small allocations across the io and
# blocking threads, and glibc's malloc spent about a tenth of a turn's instructions on them.
# The sanitizers bring allocators of their own, so those builds keep glibc's.
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan|Fuzz)$")
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
endif()
if(KESTOVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KESTOVAN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # HTML parsing baseline of the web content benchmark.
  pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
endif()
