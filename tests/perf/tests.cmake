netjac_test(perf_test perf/perf_test.cpp)
