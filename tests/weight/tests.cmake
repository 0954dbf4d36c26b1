netjac_test(weight_test weight/weight_test.cpp netjac_weight)
