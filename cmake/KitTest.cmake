# kit_test(NAME name LABELS labels [TIMEOUT seconds] COMMAND command...):
# a test that stands up the appliance with testkit/kit.sh; it finds the
# kit's helper programs (built in testkit/) through TESTKIT_BIN. Without a
# TIMEOUT it gets 120 s.
function(kit_test)
  cmake_parse_arguments(KT "" "NAME;TIMEOUT" "LABELS;COMMAND" ${ARGN})
  if(NOT KT_TIMEOUT)
    set(KT_TIMEOUT 120)
  endif()
  add_test(NAME ${KT_NAME} COMMAND ${KT_COMMAND})
  set_tests_properties(${KT_NAME} PROPERTIES LABELS "${KT_LABELS}" TIMEOUT ${KT_TIMEOUT}
                       ENVIRONMENT "TESTKIT_BIN=${CMAKE_BINARY_DIR}/testkit")
endfunction()
