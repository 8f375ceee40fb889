# Read by ctest after the list of discovered tests (<target>_TESTS).
if(usbmux_client_tests_TESTS)
  set_tests_properties(${usbmux_client_tests_TESTS} PROPERTIES RUN_SERIAL TRUE)
endif()
