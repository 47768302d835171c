# File-service client: hashing, speed limiters, HTTP session, operations.
target_sources(qvnsync PRIVATE
  api/sha256.cpp
  api/throttle.cpp
  api/http.cpp
  api/files_api.cpp
  api/download.cpp
  api/upload.cpp
  platform/root_certs_win.cpp
)
