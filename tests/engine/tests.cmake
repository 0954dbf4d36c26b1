netjac_test(engine_test engine/engine_test.cpp)
netjac_test(parallel_test engine/parallel_test.cpp)
netjac_test(simulate_test engine/simulate_test.cpp)
