travolen_bench(catalog_bench SOURCES catalog_bench.cpp LIBS catalog_lib testutil_lib)
