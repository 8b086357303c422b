# The Windows build: the agent's library from the folders that build for Windows, with
# src/platform/windows/ in place of src/platform/linux/, and their unit tests, run under wine.
# Included by the top-level CMakeLists.txt when cross-building (cmake/mingw-w64.cmake).

# Header-only libraries as Debian ships them; the rest of /usr/include is Linux's and stays out.
set(ORVANE_WIN_INCLUDE ${CMAKE_BINARY_DIR}/system-include)
foreach(lib fmt nlohmann)
  if(NOT EXISTS ${ORVANE_WIN_INCLUDE}/${lib})
    file(MAKE_DIRECTORY ${ORVANE_WIN_INCLUDE})
    file(CREATE_LINK /usr/include/${lib} ${ORVANE_WIN_INCLUDE}/${lib} SYMBOLIC)
  endif()
endforeach()

# Windows 10 and later; the runtime is linked in, so the programs need no DLL beside them.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX FMT_HEADER_ONLY)
add_link_options(-static)

# The folders of src/ that build for Windows so far.
set(ORVANE_WINDOWS_FOLDERS util config platform/windows)
set(ORVANE_SOURCES "")
foreach(folder ${ORVANE_WINDOWS_FOLDERS})
  file(GLOB folder_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(APPEND ORVANE_SOURCES ${folder_sources})
endforeach()
# Of platform/ itself, what serves both systems and builds for Windows so far.
list(APPEND ORVANE_SOURCES ${CMAKE_SOURCE_DIR}/src/platform/captured_run.cpp ${CMAKE_SOURCE_DIR}/src/platform/procstop.cpp)
add_library(orvane STATIC ${ORVANE_SOURCES})
target_include_directories(orvane PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_include_directories(orvane SYSTEM PUBLIC ${ORVANE_WIN_INCLUDE})
target_compile_options(orvane PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(orvane PUBLIC advapi32 bcrypt ws2_32 iphlpapi)

# The prefix the tests run in: made once, at configure time, so that the first tests do not race
# to create it (scripts/test-windows keeps its wineserver running while the suite runs).
if(ORVANE_WINE64 AND NOT EXISTS ${CMAKE_BINARY_DIR}/wineprefix/system.reg)
  execute_process(COMMAND /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
                          ${ORVANE_WINE64} wineboot --init
                  RESULT_VARIABLE wineboot_status OUTPUT_QUIET ERROR_QUIET)
  if(NOT wineboot_status EQUAL 0)
    message(WARNING "wineboot --init failed (${wineboot_status}): the Windows tests cannot run")
  endif()
endif()

# GoogleTest from Debian's sources, built with the cross compiler.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
enable_testing()

# Test helpers of the simulated world that build for Windows.
add_library(orvane_emu STATIC ${CMAKE_SOURCE_DIR}/tests/emu/emu_dirs.cpp ${CMAKE_SOURCE_DIR}/tests/emu/win_access.cpp)
target_include_directories(orvane_emu PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(orvane_emu PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(orvane_emu PUBLIC orvane GTest::gtest)

# The child program of the Windows process tests.
add_executable(orvane-test-child ${CMAKE_SOURCE_DIR}/tests/emu/windows/test_child.cpp)
target_compile_options(orvane-test-child PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(orvane-test-child PRIVATE orvane shell32)

# One test program per area, as on Linux; files named *_linux_test.cpp test what only Linux has, and
# these need programs that do not build for Windows yet (the agent itself).
set(ORVANE_WINDOWS_TESTS_LEFT_OUT config/agent_cli_test.cpp)
set(ORVANE_WINDOWS_TEST_AREAS util config layering platform)
# Areas of which only some files build for Windows so far.
set(ORVANE_WINDOWS_TESTS_platform sockets_test.cpp process_windows_test.cpp listeners_windows_test.cpp procstop_test.cpp
    procstop_windows_test.cpp)
foreach(area ${ORVANE_WINDOWS_TEST_AREAS})
  if(DEFINED ORVANE_WINDOWS_TESTS_${area})
    list(TRANSFORM ORVANE_WINDOWS_TESTS_${area} PREPEND ${CMAKE_SOURCE_DIR}/tests/unit/${area}/ OUTPUT_VARIABLE area_sources)
  else()
    file(GLOB area_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/${area}/*_test.cpp)
  endif()
  list(FILTER area_sources EXCLUDE REGEX "_linux_test\\.cpp$")
  foreach(left_out ${ORVANE_WINDOWS_TESTS_LEFT_OUT})
    list(REMOVE_ITEM area_sources ${CMAKE_SOURCE_DIR}/tests/unit/${left_out})
  endforeach()
  if(NOT area_sources)
    continue()
  endif()
  add_executable(unit_${area} ${area_sources})
  target_compile_options(unit_${area} PRIVATE ${ORVANE_WARNINGS} -O0 -g1)
  target_link_libraries(unit_${area} PRIVATE orvane orvane_emu GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(unit_${area} PRIVATE ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(area STREQUAL "platform")
    add_dependencies(unit_${area} orvane-test-child)
  endif()
  gtest_discover_tests(unit_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()
