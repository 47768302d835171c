# Sync engine: one run over one sync pair, its plan and its guard.
target_sources(qvnsync PRIVATE
  engine/plan.cpp
  engine/link_sync.cpp
  engine/transfers.cpp
)
