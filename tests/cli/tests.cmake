# The netjac command: the training loop and the data files alone, then the whole command
# in-process and as the installed executable.
netjac_test(cli_lm_test cli/lm_test.cpp netjac_cli_core)
netjac_test(cli_data_test cli/data_test.cpp netjac_cli_core)
if(TARGET netjac_cli_lib)
  find_package(nlohmann_json 3 REQUIRED)
  netjac_test(cli_command_test cli/command_test.cpp netjac_cli_lib)
  target_link_libraries(cli_command_test PRIVATE nlohmann_json::nlohmann_json)
  netjac_test(cli_outputs_test cli/outputs_test.cpp netjac_cli_lib netjac_test_two_sums)

  # The executable itself: the README's main job and a bad command line.
  add_test(NAME netjac_demo COMMAND netjac_cli demo --epochs 40)
  set_tests_properties(netjac_demo PROPERTIES
    PASS_REGULAR_EXPRESSION "stopped after 40 epochs.*orders of magnitude" TIMEOUT 60)
  add_test(NAME netjac_bad_option COMMAND netjac_cli demo --no-such-option)
  set_tests_properties(netjac_bad_option PROPERTIES WILL_FAIL TRUE)
endif()
