# project_test(name src...): one GoogleTest executable, run by ctest (under
# the emulator when cross-compiling), label `unit`.
function(project_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE project_warnings GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
