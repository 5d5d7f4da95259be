travolen_bench(config_bench SOURCES config_bench.cpp LIBS module_lib testutil_lib dep::boost_json)
