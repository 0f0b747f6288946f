# Every third-party library the program, its tests and benchmarks link, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

if(NOT TAVRIN_FUZZ AND TAVRIN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TAVRIN_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio / Beast are header-only; one interface target carries their settings.
add_library(tavrin_boost INTERFACE)
target_link_libraries(tavrin_boost INTERFACE Boost::headers Boost::json Threads::Threads)
