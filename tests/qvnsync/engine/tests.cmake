# The sync engine: the plan and guard (pure), and whole runs over a local
# folder against a NAS folder and against the file-service stand-in.
qvn_add_test(test_engine
  qvnsync/engine/plan_test.cpp
  qvnsync/engine/link_sync_test.cpp
  qvnsync/engine/actions_test.cpp
  qvnsync/engine/transfers_test.cpp
  qvnsync/engine/uploads_test.cpp
  qvnsync/engine/folder_edges_test.cpp
)

# Runs after runs until nothing changes, with faults at every write step.
qvn_add_test(test_converge
  qvnsync/engine/convergence_test.cpp
)
target_link_libraries(test_engine PRIVATE SQLite::SQLite3)
