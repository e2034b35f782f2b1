# The Windows resources: velcord.exe's icon, version block and manifest
# (asking for elevation), and a manifest for the tests and stand-ins with the
# same code page and compatibility but no elevation.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(velcord_win ${CMAKE_CURRENT_LIST_DIR})
set(velcord_win_gen ${CMAKE_BINARY_DIR}/packaging/windows)

add_custom_command(
  OUTPUT ${velcord_win_gen}/velcord.ico
  COMMAND Python3::Interpreter ${velcord_win}/mkicon.py ${velcord_win_gen}/velcord.ico
  DEPENDS ${velcord_win}/mkicon.py
  COMMENT "Drawing the icon")
add_custom_target(velcord_icon DEPENDS ${velcord_win_gen}/velcord.ico)

set(VELCORD_MANIFEST_NAME velcord)
set(VELCORD_EXECUTION_LEVEL requireAdministrator)
configure_file(${velcord_win}/velcord.manifest.in ${velcord_win_gen}/velcord.manifest @ONLY)
set(VELCORD_EXECUTION_LEVEL asInvoker)
configure_file(${velcord_win}/velcord.manifest.in ${velcord_win_gen}/program.manifest @ONLY)
configure_file(${velcord_win}/velcord.rc.in ${velcord_win_gen}/velcord.rc @ONLY)
configure_file(${velcord_win}/program.rc.in ${velcord_win_gen}/program.rc @ONLY)

target_sources(velcord PRIVATE ${velcord_win_gen}/velcord.rc)
set_source_files_properties(${velcord_win_gen}/velcord.rc PROPERTIES
  OBJECT_DEPENDS "${velcord_win_gen}/velcord.ico;${velcord_win_gen}/velcord.manifest")
add_dependencies(velcord velcord_icon)

# The others, once they are defined.
function(velcord_program_manifest)
  foreach(t ${ARGN})
    if(TARGET ${t})
      target_sources(${t} PRIVATE ${velcord_win_gen}/program.rc)
      set_source_files_properties(${velcord_win_gen}/program.rc TARGET_DIRECTORY ${t} PROPERTIES
        OBJECT_DEPENDS ${velcord_win_gen}/program.manifest)
    endif()
  endforeach()
endfunction()
