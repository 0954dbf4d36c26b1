netjac_test(engine_test engine/engine_test.cpp)
