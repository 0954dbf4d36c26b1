# The netjac command: the data files alone, then the whole command
# in-process and as the installed executable.
netjac_test(cli_data_test cli/data_test.cpp netjac_cli_core)
if(TARGET netjac_cli_lib)
  find_package(nlohmann_json 3 REQUIRED)
  netjac_test(cli_command_test cli/command_test.cpp netjac_cli_lib)
  target_link_libraries(cli_command_test PRIVATE nlohmann_json::nlohmann_json)
  # The interrupt test runs the executable as a child process.
  target_compile_definitions(cli_command_test PRIVATE NETJAC_EXECUTABLE="$<TARGET_FILE:netjac_cli>")
  add_dependencies(cli_command_test netjac_cli)
  netjac_test(cli_threads_test cli/threads_test.cpp netjac_cli_lib)
  target_link_libraries(cli_threads_test PRIVATE nlohmann_json::nlohmann_json)
  netjac_test(cli_outputs_test cli/outputs_test.cpp netjac_cli_lib netjac_test_two_sums)
  # Ensembles: members against single trainings, the mean and spread of eval and simulate.
  netjac_test(cli_ensemble_test cli/ensemble_test.cpp netjac_cli_lib)
  target_link_libraries(cli_ensemble_test PRIVATE nlohmann_json::nlohmann_json)
  netjac_test(cli_messages_test cli/messages_test.cpp netjac_cli_lib)
  netjac_test(cli_plot_test cli/plot_test.cpp netjac_cli_lib)
  target_compile_definitions(cli_messages_test PRIVATE NETJAC_EXECUTABLE="$<TARGET_FILE:netjac_cli>")
  add_dependencies(cli_messages_test netjac_cli)

  # The executable itself: the README's main job and a bad command line.
  add_test(NAME netjac_demo COMMAND netjac_cli demo --epochs 40)
  set_tests_properties(netjac_demo PROPERTIES
    PASS_REGULAR_EXPRESSION "stopped after 40 epochs.*orders of magnitude" TIMEOUT 60)
  add_test(NAME netjac_bad_option COMMAND netjac_cli demo --no-such-option)
  set_tests_properties(netjac_bad_option PROPERTIES WILL_FAIL TRUE)
endif()

if(TARGET netjac_cli_lib)
  # The trainer on networks through the module: solvers, trial sums, Bayesian regularisation.
  netjac_test(cli_train_test cli/train_test.cpp netjac_cli_lib)
  target_link_libraries(cli_train_test PRIVATE nlohmann_json::nlohmann_json)
endif()

# The command's threaded LAPACK keeps its BLAS inside like the module: it exports only its own
# functions, the command exports and imports no BLAS symbol, and both libraries keep reading
# 64-bit integers in a process that loaded the 32-bit BLAS and LAPACK first.
if(TARGET netjac_lapack)
  add_test(NAME lapack_symbols
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:netjac_lapack> "-DEXPORTED=^netjac_lapack_[a-z0-9_]+$"
            -DREQUIRED=netjac_lapack_factor,netjac_lapack_factor_shifted,netjac_lapack_solve,netjac_lapack_inverse_diagonal
            -P ${CMAKE_CURRENT_SOURCE_DIR}/entry/check_symbols.cmake)
  if(TARGET netjac_cli)
    add_test(NAME netjac_command_symbols
      COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:netjac_cli>
              -P ${CMAKE_CURRENT_SOURCE_DIR}/cli/check_private_blas.cmake)
  endif()
  add_executable(lapack_binding_probe cli/lapack_binding_probe.c)
  target_link_libraries(lapack_binding_probe PRIVATE ${CMAKE_DL_LIBS} m)
  add_test(NAME lapack_binding_probe
    COMMAND lapack_binding_probe $<TARGET_FILE:netjac> $<TARGET_FILE:netjac_lapack>)
endif()
