travolen_bench(api_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_bench.cpp
               LIBS httpapi_lib httpapi_testing_lib apiconfig_lib module_lib testutil_lib)
travolen_bench(api_lockout SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_lockout.cpp
               LIBS httpapi_lib httpapi_testing_lib apiconfig_lib module_lib testutil_lib)
