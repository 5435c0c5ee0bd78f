# The device code's RAID arithmetic: its own library and tests, on ISA-L.
if(NOT TARGET ISAL::isal)
  find_path(ISAL_INCLUDE_DIR isa-l/raid.h REQUIRED)
  find_library(ISAL_LIBRARY isal REQUIRED)
  add_library(ISAL::isal UNKNOWN IMPORTED)
  set_target_properties(ISAL::isal PROPERTIES
    IMPORTED_LOCATION ${ISAL_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ISAL_INCLUDE_DIR})
endif()

add_library(zemra_raid_device STATIC
  ${CMAKE_CURRENT_LIST_DIR}/raid_layout.cc
  ${CMAKE_CURRENT_LIST_DIR}/raid_parity.cc)
target_include_directories(zemra_raid_device PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zemra_raid_device PUBLIC ISAL::isal)

add_executable(zemra_raid_device_tests ${CMAKE_CURRENT_LIST_DIR}/raid_layout_test.cc)
target_link_libraries(zemra_raid_device_tests PRIVATE zemra_raid_device
  GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(zemra_raid_device_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300)
