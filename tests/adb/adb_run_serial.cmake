# Read by ctest after the lists of discovered adb tests (<target>_TESTS).
foreach(target adb_parse_tests adb_command_tests adb_enum_tests adb_session_tests adb_real_tool_tests)
  if(${target}_TESTS)
    set_tests_properties(${${target}_TESTS} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
