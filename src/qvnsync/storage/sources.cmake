# Storage: settings, sign-in token, sync state.
target_sources(qvnsync PRIVATE
  storage/state.cpp
)
