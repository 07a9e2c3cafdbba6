# The kill-switch end-to-end test: real helpers and nft in namespaces the test makes.
# Included from helpers/CMakeLists.txt, where the helper targets are defined.
add_executable(killswitch_e2e_test "${CMAKE_CURRENT_LIST_DIR}/killswitch_e2e_test.cpp")
target_link_libraries(killswitch_e2e_test PRIVATE quarn_vpn quarn_testkit GTest::gtest
                      GTest::gtest_main)
target_compile_definitions(killswitch_e2e_test PRIVATE ${QUARN_HELPER_DEFS}
  QUARN_E2E_BIN="${CMAKE_CURRENT_LIST_DIR}/bin")
add_dependencies(killswitch_e2e_test ${QUARN_HELPER_TARGETS})
add_test(NAME killswitch_e2e COMMAND killswitch_e2e_test --gtest_brief=1)
set_tests_properties(killswitch_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 COST 10
                     ENVIRONMENT "NO_PROXY=*;no_proxy=*")
