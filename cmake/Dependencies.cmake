# Every library comes from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# GIO (from libglib2.0-dev, which GTK needs too): the desktop settings on the session bus.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The window and the tray: without them the program cannot be linked, so say which package is
# missing here rather than leave it to the linker.
foreach(dep IN ITEMS "GTK3 gtk+-3.0 libgtk-3-dev" "WEBKIT webkit2gtk-4.1 libwebkit2gtk-4.1-dev"
                     "APPINDICATOR ayatana-appindicator3-0.1 libayatana-appindicator3-dev")
  separate_arguments(dep)
  list(GET dep 0 prefix)
  list(GET dep 1 module)
  list(GET dep 2 package)
  pkg_check_modules(${prefix} IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "pkg-config cannot find ${module}: install ${package} (bash scripts/setup does).")
  endif()
endforeach()

# Boost headers + Asio's needs, as one target.
add_library(corvane_boost INTERFACE)
target_link_libraries(corvane_boost INTERFACE Boost::headers Threads::Threads)
