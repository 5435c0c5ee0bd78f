# zemra_library(NAME DIR... [PUBLIC_LIBS ...])
#   A static library of every *.cc under the given folders (relative to the
#   current source folder) except *_test.cc and *_main.cc.
function(zemra_library name)
  cmake_parse_arguments(ZL "" "" "DIRS;LIBS;EXCLUDE" ${ARGN})
  if(NOT ZL_DIRS)
    set(ZL_DIRS .)
  endif()
  set(srcs)
  foreach(d ${ZL_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc)
    list(APPEND srcs ${found})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "_main\\.cc$")
  foreach(ex ${ZL_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ZL_LIBS})
endfunction()

# zemra_tests(NAME DIRS ... LIBS ...)
#   One GoogleTest program of every *_test.cc under the given folders; each
#   test case becomes a CTest test.
function(zemra_tests name)
  cmake_parse_arguments(ZT "" "" "DIRS;LIBS;EXCLUDE" ${ARGN})
  if(NOT ZT_DIRS)
    set(ZT_DIRS .)
  endif()
  set(srcs)
  foreach(d ${ZT_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cc)
    list(APPEND srcs ${found})
  endforeach()
  foreach(ex ${ZT_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ZT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test discovery cannot carry a list-valued property, so the source folder
  # travels as a compile definition and the build folder in the environment.
  target_compile_definitions(${name} PRIVATE
    ZEMRA_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}"
    ZEMRA_BUILD_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
    ENVIRONMENT "ZEMRA_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
