# qel_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest binary per library; the label is "unit" unless given.
# Every one checks the lock order of the named locks (kvx/common/KvxMutex.h).
set(QEL_LOCK_ORDER_CHECKED ${CMAKE_CURRENT_LIST_DIR}/../kvx/common/test/LockOrderChecked.cpp)
function(qel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES} ${QEL_LOCK_ORDER_CHECKED})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
