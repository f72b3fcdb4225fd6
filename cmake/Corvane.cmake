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

# corvane_public_headers(<target> <folder>)
# Gives <target> an include root of its own in the build tree, holding only a link <folder> ->
# src/<folder>, as its public include directory. So "folder/file.hpp" is found by the targets that
# link the library and by no other: the build refuses an include across an edge the dependency
# graph lacks, and the #include lines keep their "folder/file.hpp" form. A link (not a copy) means
# the compiler reads the real file, so an edit is seen without a configure; and the root's path
# inside the build tree is the same in every checkout, so ccache (base_dir) still shares hits
# between build trees. A nested folder ("tunnel/bonding") gets a real "tunnel" directory holding
# only the link "bonding", so it exposes nothing of its parent.
function(corvane_public_headers target folder)
  set(_root ${CMAKE_BINARY_DIR}/include/${target})
  cmake_path(GET folder PARENT_PATH _parent)
  file(MAKE_DIRECTORY ${_root}/${_parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${_root}/${folder} SYMBOLIC)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${_root})
  else()
    target_include_directories(${target} PUBLIC ${_root})
  endif()
endfunction()

# corvane_library(<name> SOURCES ... [FOLDER <folder>] [DEPS ...] [PRIVATE_DEPS ...])
# Creates the static library corvane_<name>; its headers are included as "<folder>/<file>.hpp",
# <folder> being its path under src/ (by default the folder of the CMakeLists.txt). A target sees
# the headers of the libraries it links (DEPS are passed on, PRIVATE_DEPS are not), nothing else.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_FOLDER)
    file(RELATIVE_PATH ARG_FOLDER ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  corvane_public_headers(corvane_${name} ${ARG_FOLDER})
  target_include_directories(corvane_${name} PUBLIC ${CORVANE_GENERATED_INCLUDE})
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
# with the given label (`ctest -R <name>` still selects them all). TIMEOUT is per case. It sees
# tests/ and the headers of the libraries in DEPS only.
function(corvane_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;RESOURCE_LOCK;FILTER;ENVIRONMENT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  corvane_gtest_register(test_${name} PREFIX ${name}. LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
                         LOCK "${ARG_RESOURCE_LOCK}" FILTER "${ARG_FILTER}"
                         ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()
