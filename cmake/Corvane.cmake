# Helpers shared by every folder's CMakeLists.txt.

function(corvane_add_subdirectories parent)
  file(GLOB _children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${parent}/*)
  list(SORT _children)
  foreach(_child ${_children})
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# corvane_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates the static library corvane_<name>; headers are included as "<folder>/<file>.hpp"
# relative to src/.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(corvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CORVANE_GENERATED_INCLUDE})
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

include(GoogleTest)

# corvane_gtest_register(<target> PREFIX <prefix> LABEL <label> TIMEOUT <s> [LOCK <name>] [FILTER <expr>])
# Registers every case of a GoogleTest executable as a CTest test of its own, named
# "<prefix><Suite>.<Case>", so that a case ended by GTEST_SKIP shows as skipped in CTest's
# summary instead of passing unseen inside its executable's run. The cases of one executable
# shared one process before; the lock keeps them from running beside each other now, as fixed
# ports, folders and namespaces of one file expect.
function(corvane_gtest_register target)
  cmake_parse_arguments(ARG "" "PREFIX;LABEL;TIMEOUT;LOCK;FILTER;ENVIRONMENT" "" ${ARGN})
  if(NOT ARG_LOCK)
    set(ARG_LOCK ${target})
  endif()
  set(_filter)
  if(ARG_FILTER)
    set(_filter TEST_FILTER ${ARG_FILTER})
  endif()
  set(_environment)
  if(ARG_ENVIRONMENT)
    set(_environment ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  # The cases are listed when CTest starts, not after each link: a sanitizer build then lists
  # them with the sanitizer options of the test run.
  gtest_discover_tests(${target} TEST_PREFIX ${ARG_PREFIX} ${_filter} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK ${ARG_LOCK} ${_environment})
endfunction()

# corvane_test(<name> LABEL <label> SOURCES ... [DEPS ...] [TIMEOUT s] [RESOURCE_LOCK name] [FILTER expr]
#              [ENVIRONMENT VAR=value])
# A GoogleTest executable test_<name> whose cases are registered as "<name>.<Suite>.<Case>"
# with the given label (`ctest -R <name>` still selects them all). TIMEOUT is per case.
function(corvane_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;RESOURCE_LOCK;FILTER;ENVIRONMENT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  corvane_gtest_register(test_${name} PREFIX ${name}. LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
                         LOCK "${ARG_RESOURCE_LOCK}" FILTER "${ARG_FILTER}"
                         ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()
