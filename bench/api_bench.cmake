# api_bench drives the release program's worker and, as a second client, a Go
# program that it builds itself when it runs (bench/api_load_go): neither is a
# dependency of this target, so the test preset's build stays as it was.
travolen_bench(api_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_bench.cpp
               LIBS httpapi_testing_lib apiconfig_lib testutil_lib)
target_compile_definitions(api_bench PRIVATE TRAVOLEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
travolen_bench(api_lockout SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_lockout.cpp
               LIBS httpapi_lib httpapi_testing_lib apiconfig_lib module_lib testutil_lib)
travolen_bench(peer_owner_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/peer_owner_bench.cpp
               LIBS httpapi_lib httpapi_testing_lib)
