# Further test-kit sources: target_sources(qvn_testkit PRIVATE ...)
