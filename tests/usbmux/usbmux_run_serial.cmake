# Read by ctest after the list of discovered tests (<target>_TESTS); configured
# with whether system tests must run one at a time here.
if(usbmux_client_tests_TESTS)
  set_tests_properties(${usbmux_client_tests_TESTS} PROPERTIES RUN_SERIAL @KOVA_SYSTEM_TEST_SERIAL@ SKIP_RETURN_CODE 77)
endif()
