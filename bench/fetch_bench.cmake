travolen_bench(fetch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fetch_bench.cpp LIBS fetch_lib fetch_testing_lib testutil_lib)
