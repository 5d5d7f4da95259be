travolen_bench(service_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_bench.cpp
               LIBS service_lib fakecore_testlib testutil_lib)
