travolen_bench(node_bench SOURCES node_bench.cpp LIBS module_lib catalog_lib provider_lib testutil_lib dep::boost_json)
