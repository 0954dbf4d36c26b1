# The trainer: the loop on problems with known answers, and the settings' table and checks.
find_package(Eigen3 REQUIRED NO_MODULE)
netjac_test(train_lm_test train/lm_test.cpp netjac_train)
target_link_libraries(train_lm_test PRIVATE Eigen3::Eigen)
netjac_test(train_settings_test train/settings_test.cpp netjac_train)
