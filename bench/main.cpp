// Entry point of the benchmark program; the cases live in the other files.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
