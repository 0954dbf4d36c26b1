# Hardening: a deterministic mutation fuzzer over valid calls (run under the address and
# undefined-behaviour sanitizers by CI), and calls from several threads at once (run under
# ThreadSanitizer by the tsan preset).
netjac_test(hardening_fuzz_test hardening/fuzz_test.cpp)
netjac_test(hardening_threads_test hardening/threads_test.cpp)

# The coverage-guided fuzzer, by hand: configure with clang and the sanitizers, e.g.
#   CC=clang-14 CXX=clang++-14 cmake -B build/fuzz -DNETJAC_LIBFUZZER=ON \
#     -DNETJAC_SANITIZE="address;undefined;fuzzer-no-link" -DNETJAC_WITH_BUILDER=OFF
#   cmake --build build/fuzz --target hardening_libfuzzer
#   build/fuzz/tests/hardening_libfuzzer -max_total_time=300 <new corpus dir> tests/hardening/corpus
option(NETJAC_LIBFUZZER "Build the libFuzzer target of the hardening tests (clang only)" OFF)
if(NETJAC_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(hardening_libfuzzer hardening/libfuzzer_target.cpp)
  target_compile_options(hardening_libfuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(hardening_libfuzzer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(hardening_libfuzzer PRIVATE netjac_test_support)
  netjac_warnings(hardening_libfuzzer)
endif()
