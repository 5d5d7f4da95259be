travolen_bench(convert_bench SOURCES convert_bench.cpp LIBS convert_lib sharelink_lib)
