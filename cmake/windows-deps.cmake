# The Windows build's libraries, from the static prefix QVN_WINDEPS that
# scripts/build-windows-deps fills, under the target names the Linux build
# gets from find_package() and pkg-config. Header-only libraries come from
# the host's own folders, each through a folder of its own (never the whole
# of /usr/include, whose C headers are the host's).
if(NOT QVN_WINDEPS OR NOT EXISTS "${QVN_WINDEPS}/lib/libsqlite3.a")
  message(FATAL_ERROR "QVN_WINDEPS must name the prefix of scripts/build-windows-deps")
endif()

function(qvn_static_lib target)
  cmake_parse_arguments(A "" "" "LIBS;DEFS;SYSTEM" ${ARGN})
  list(TRANSFORM A_LIBS PREPEND "${QVN_WINDEPS}/lib/lib")
  list(TRANSFORM A_LIBS APPEND ".a")
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE "${QVN_WINDEPS}/include")
  target_link_libraries(${target} INTERFACE ${A_LIBS} ${A_SYSTEM})
  target_compile_definitions(${target} INTERFACE ${A_DEFS})
endfunction()

qvn_static_lib(SQLite::SQLite3 LIBS sqlite3)
qvn_static_lib(OpenSSL::Crypto LIBS crypto SYSTEM ws2_32 crypt32 advapi32 user32)
qvn_static_lib(OpenSSL::SSL LIBS ssl crypto SYSTEM ws2_32 crypt32 advapi32 user32)
qvn_static_lib(CURL::libcurl LIBS curl DEFS CURL_STATICLIB
               SYSTEM ws2_32 crypt32 secur32 bcrypt advapi32 normaliz iphlpapi)
# ICU's static libraries carry an "s" on Windows; its data is linked in.
qvn_static_lib(PkgConfig::ICU LIBS sicuin sicuuc sicudt DEFS U_STATIC_IMPLEMENTATION)

set(_qvn_hosthdr "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_qvn_hosthdr}")
file(CREATE_LINK /usr/include/nlohmann "${_qvn_hosthdr}/nlohmann" SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_qvn_hosthdr}")

# cpp-httplib in its one-header form, on Winsock, with TLS on OpenSSL as
# Debian builds it. It reads in 64 KiB pieces, not 4 KiB: every read is a
# wait and a recv() that Wine passes to its server, and the stand-in takes
# uploads of 64 MiB in the tests.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE "${QVN_WINDEPS}/include")
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT
                           "CPPHTTPLIB_RECV_BUFSIZ=size_t(65536u)")
target_link_libraries(PkgConfig::HTTPLIB INTERFACE OpenSSL::SSL ws2_32 crypt32)

# The Win32 import libraries the platform layer calls.
set(QVN_WIN32_LIBS ole32 uuid shell32 crypt32 advapi32 kernel32 userenv)
