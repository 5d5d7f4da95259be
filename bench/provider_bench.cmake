travolen_bench(provider_bench SOURCES provider_bench.cpp LIBS provider_lib)
