travolen_bench(policy_bench SOURCES policy_bench.cpp LIBS service_lib catalog_lib testutil_lib)
