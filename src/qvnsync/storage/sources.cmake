# Storage: settings, sign-in token, sync state.
target_sources(qvnsync PRIVATE
  storage/config.cpp
  storage/state.cpp
  storage/token_store.cpp
  platform/credential_store_linux.cpp
  platform/credential_store_win.cpp
  platform/token_protect_linux.cpp
  platform/token_protect_win.cpp
)
