# Writes the menu entry at install time, when the final prefix is known
# (cmake --install --prefix DIR), with Exec naming the installed program.
# There is no autostart entry for every user: the tray writes the user's own
# ("Start at login").
set(exec "${CMAKE_INSTALL_PREFIX}/${KOVA_INSTALL_DIR}/kova_agent")
cmake_path(NORMAL_PATH exec)
# Exec quotes a path with spaces; a '%' would start a field code.
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \"]")
  string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\\\"" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
set(KOVA_AGENT_EXEC "${exec}")
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
configure_file("${SOURCE_DIR}/kova_agent.desktop.in" "${root}/${DATADIR}/applications/kova_agent.desktop" @ONLY)
message(STATUS "Installing: ${root}/${DATADIR}/applications/kova_agent.desktop")
