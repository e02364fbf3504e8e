# The link graph of the project's own libraries, written at configure time to
# library-graph.txt in the build tree ("<library>: <library it links> ...",
# imported and system libraries left out), and the unit test that fails when
# the graph has a cycle (scripts/check_library_cycles.py). Included last, once
# every directory has made its targets. The test checks the agent's libraries
# (qel_brix_*): beneath them the core runtime and the support library call
# into one another by design. A cycle accepted for a while goes on --known;
# the check then also fails once it is gone, until it leaves the list.

function(qel_directory_targets directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    qel_directory_targets(${subdirectory} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(qel_write_library_graph file)
  qel_directory_targets(${CMAKE_SOURCE_DIR} targets)
  set(libraries "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT|INTERFACE)_LIBRARY$")
      list(APPEND libraries ${target})
    endif()
  endforeach()
  set(text "")
  foreach(library IN LISTS libraries)
    get_target_property(type ${library} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${library} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
    set(own "")
    foreach(link IN LISTS links interface)
      if(link IN_LIST libraries AND NOT link IN_LIST own)
        list(APPEND own ${link})
      endif()
    endforeach()
    list(SORT own)
    list(JOIN own " " joined)
    string(APPEND text "${library}: ${joined}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()

qel_write_library_graph(${CMAKE_BINARY_DIR}/library-graph.txt)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME build.library_cycles
  COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_SOURCE_DIR}/scripts/check_library_cycles.py
    --within qel_brix_
    ${CMAKE_BINARY_DIR}/library-graph.txt)
add_test(NAME build.library_cycles_check
  COMMAND ${Python3_EXECUTABLE} -B -m unittest check_library_cycles_test
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/scripts)
set_tests_properties(build.library_cycles build.library_cycles_check PROPERTIES LABELS unit TIMEOUT 60)
