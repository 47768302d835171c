# File-service client: hashing, speed limiters, HTTP session, operations.
target_sources(qvnsync PRIVATE
  api/sha256.cpp
  api/throttle.cpp
)
