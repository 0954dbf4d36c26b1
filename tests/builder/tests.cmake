# The builder on its own (definitions, errors, sizes, fitted processing), and whole calls of
# the module on networks that the builder describes.
netjac_test(builder_test builder/builder_test.cpp netjac_builder)
netjac_test(builder_call_test builder/builder_call_test.cpp)
target_link_libraries(builder_call_test PRIVATE netjac_builder)
netjac_test(builder_input_steps_test builder/input_steps_test.cpp netjac_builder)
