# The trainer: the loop on problems with known answers, and the settings' table and checks.
find_package(Eigen3 REQUIRED NO_MODULE)
netjac_test(train_lm_test train/lm_test.cpp netjac_train)
target_link_libraries(train_lm_test PRIVATE Eigen3::Eigen)
netjac_test(train_settings_test train/settings_test.cpp netjac_train)
target_compile_definitions(train_settings_test PRIVATE NETJAC_DOCS_DIR="${PROJECT_SOURCE_DIR}/docs")
# Grouped Bayesian regularisation on a small real set, against the evidence's fixed point.
netjac_test(train_bayes_groups_test train/bayes_groups_test.cpp netjac_train)
target_link_libraries(train_bayes_groups_test PRIVATE Eigen3::Eigen)

# The C API of training through libnetjac.so, and its example as CI runs it.
netjac_test(train_c_api_test train/c_api_test.cpp netjac)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(train_c_api_test PRIVATE nlohmann_json::nlohmann_json)
add_test(NAME train_example COMMAND train_example)
set_tests_properties(train_example PROPERTIES
  PASS_REGULAR_EXPRESSION "first training MSE [0-9.e+-]+, last training MSE [0-9.e+-]+")
# Predictions through the C API: against the command, closed loops fed by hand, forecasts.
if(TARGET predict_example AND TARGET netjac_cli)
  netjac_test(train_predict_test train/predict_test.cpp netjac)
  target_link_libraries(train_predict_test PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(train_predict_test PRIVATE
    PREDICT_EXAMPLE="$<TARGET_FILE:predict_example>" NETJAC_EXECUTABLE="$<TARGET_FILE:netjac_cli>")
  add_dependencies(train_predict_test predict_example netjac_cli)
endif()
netjac_test(train_job_test train/train_test.cpp netjac_train)
# Ensembles: members against single trainings, the mean and spread, the file of K vectors.
netjac_test(train_ensemble_test train/ensemble_test.cpp netjac_train)

# The split of the known target columns into training, validation and test, by each mode.
netjac_test(train_split_test train/split_test.cpp netjac_train)

# Forecasts past the data: a hand loop of open-loop steps, an ensemble's members, refusals.
netjac_test(train_forecast_test train/forecast_test.cpp netjac_train)

# The tiled Cholesky: against the plain formulas and the serial solver, its refusals, and the
# same bits on any thread count.
netjac_test(train_solver_test train/solver_test.cpp netjac_train)
# The same under a limit on the address space, in a process of its own (the limit holds for
# the whole process, and the buffers kept from earlier calls must not hide it).
add_executable(solve_memory_probe train/solve_memory_probe.c)
target_link_libraries(solve_memory_probe PRIVATE netjac_lapack)
netjac_warnings(solve_memory_probe)
if(NOT NETJAC_SANITIZE)
  add_test(NAME solve_memory_probe COMMAND solve_memory_probe)
  set_tests_properties(solve_memory_probe PROPERTIES TIMEOUT 60)
endif()
