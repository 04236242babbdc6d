# Portable release build (OMBRIX_PORTABLE): everything but the C library is linked in, so the
# executable runs on any Linux with a glibc at least as new as the build machine's baseline.
#   Boost, SQLite, SQLiteCpp, libsodium, MariaDB's client, OpenSSL, zlib, brotli: the static
#     archives of the Debian -dev packages;
#   fmt: header-only (Debian ships no static archive);
#   libcurl and nghttp2: built by scripts/release-libs.sh into OMBRIX_RELEASE_LIBS;
#   libstdc++ and libgcc: -static-libstdc++ -static-libgcc.
# Defines the imported targets PkgConfig::SODIUM, PkgConfig::CURL and PkgConfig::MARIADB in
# place of the pkg-config ones of the ordinary build.

set(OMBRIX_RELEASE_LIBS "" CACHE PATH "Prefix holding the static libcurl and nghttp2 (scripts/release-libs.sh)")
if(NOT EXISTS "${OMBRIX_RELEASE_LIBS}/lib/libcurl.a")
  message(FATAL_ERROR "OMBRIX_PORTABLE needs OMBRIX_RELEASE_LIBS pointing at the output of scripts/release-libs.sh")
endif()

set(Boost_USE_STATIC_LIBS ON)
# find_library (SQLite under SQLiteCpp, and the archives below) takes static archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
add_link_options(-static-libstdc++ -static-libgcc)

function(ombrix_static_archive var name)
  find_library(${var} NAMES ${name} NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
  if(NOT ${var})
    message(FATAL_ERROR "static archive ${name} not found")
  endif()
endfunction()

ombrix_static_archive(OMBRIX_A_SODIUM libsodium.a)
ombrix_static_archive(OMBRIX_A_MARIADB libmariadb.a)
ombrix_static_archive(OMBRIX_A_SSL libssl.a)
ombrix_static_archive(OMBRIX_A_CRYPTO libcrypto.a)
ombrix_static_archive(OMBRIX_A_Z libz.a)
ombrix_static_archive(OMBRIX_A_BROTLIDEC libbrotlidec.a)
ombrix_static_archive(OMBRIX_A_BROTLICOMMON libbrotlicommon.a)

add_library(ombrix_static_tls INTERFACE)
target_link_libraries(ombrix_static_tls INTERFACE ${OMBRIX_A_SSL} ${OMBRIX_A_CRYPTO} ${OMBRIX_A_Z} ${CMAKE_DL_LIBS} Threads::Threads)

add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_link_libraries(PkgConfig::SODIUM INTERFACE ${OMBRIX_A_SODIUM})

add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_include_directories(PkgConfig::CURL INTERFACE ${OMBRIX_RELEASE_LIBS}/include)
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
target_link_libraries(PkgConfig::CURL INTERFACE
  ${OMBRIX_RELEASE_LIBS}/lib/libcurl.a ${OMBRIX_RELEASE_LIBS}/lib/libnghttp2.a
  ${OMBRIX_A_BROTLIDEC} ${OMBRIX_A_BROTLICOMMON} ombrix_static_tls)

# Headers as the ordinary build finds them; only the libraries differ.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OMBRIX_PC_MARIADB REQUIRED libmariadb)
pkg_check_modules(OMBRIX_PC_SODIUM REQUIRED libsodium)
target_include_directories(PkgConfig::SODIUM INTERFACE ${OMBRIX_PC_SODIUM_INCLUDE_DIRS})

add_library(PkgConfig::MARIADB INTERFACE IMPORTED)
target_include_directories(PkgConfig::MARIADB INTERFACE ${OMBRIX_PC_MARIADB_INCLUDE_DIRS})
target_link_libraries(PkgConfig::MARIADB INTERFACE ${OMBRIX_A_MARIADB} ombrix_static_tls m)

set(OMBRIX_FMT fmt::fmt-header-only)
