# Shared compile settings and helpers for the tree.

add_library(qel_options INTERFACE)
target_compile_options(qel_options INTERFACE -Wall -Wextra)
if(QEL_WERROR)
  target_compile_options(qel_options INTERFACE -Werror)
endif()
target_compile_definitions(qel_options INTERFACE
  OPENSSL_API_COMPAT=30000
  OPENSSL_NO_DEPRECATED
  QEL_SYSTEM_DIR="${QEL_SYSTEM_DIR}")
target_include_directories(qel_options INTERFACE ${PROJECT_SOURCE_DIR}/source)

if(QEL_SANITIZE)
  target_compile_options(qel_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qel_options INTERFACE -fsanitize=address,undefined)
endif()
if(QEL_SANITIZE_THREAD)
  if(QEL_SANITIZE)
    message(FATAL_ERROR "QEL_SANITIZE and QEL_SANITIZE_THREAD exclude each other")
  endif()
  target_compile_options(qel_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qel_options INTERFACE -fsanitize=thread)
endif()

# Fuzzing: every library records the coverage that libFuzzer steers by; the fuzz targets
# link libFuzzer's main (fuzz/CMakeLists.txt).
if(QEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QEL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  target_compile_options(qel_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# The test programs' own sources and their shared helpers may be built with less optimisation
# than the code they test, which keeps the build type's flags: most of a test file's compile
# time goes into optimising the code that GoogleTest's assertions expand to.
set(QEL_TEST_OPTIMIZATION "" CACHE STRING
    "Optimisation flag of the test programs' own sources (-O0, -O1, ...); empty: the build type's")
function(qel_test_optimization target)
  if(QEL_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${QEL_TEST_OPTIMIZATION})
  endif()
endfunction()

# The fuzz build (clang) precompiles the standard headers that the libraries include most, a
# third of its compile time, in a small library of its own with the libraries' code-generation
# flags. The GCC builds do not: GCC 12 lets through the warnings of system headers that come
# from a precompiled header, and -Werror would fail such a build where the others pass.
if(QEL_FUZZ)
  add_library(qel_library_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/LibraryPch.cpp)
  target_link_libraries(qel_library_pch PRIVATE qel_options)
  target_precompile_headers(qel_library_pch PRIVATE
    <algorithm> <array> <atomic> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <exception>
    <functional> <map> <memory> <mutex> <optional> <string> <string_view> <utility> <vector>)
endif()

# qel_add_library(<folder-name> [DEPS <targets>...])
# One static library per source folder, named qel_<name>, from every *.cpp of the folder.
# A folder without sources yet gives an interface library, so that users can link it already.
function(qel_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(qel_${name} STATIC ${sources})
    target_link_libraries(qel_${name} PUBLIC qel_options ${ARG_DEPS})
    if(TARGET qel_library_pch)
      target_precompile_headers(qel_${name} REUSE_FROM qel_library_pch)
    endif()
  else()
    add_library(qel_${name} INTERFACE)
    target_link_libraries(qel_${name} INTERFACE qel_options ${ARG_DEPS})
  endif()
endfunction()

# Sources that need OpenSSL's legacy method tables opt out of OPENSSL_NO_DEPRECATED one by one
# (and so out of the precompiled header, made with it).
function(qel_allow_deprecated_openssl)
  foreach(src ${ARGN})
    set_source_files_properties(${src} PROPERTIES
      COMPILE_OPTIONS "-UOPENSSL_NO_DEPRECATED;-UOPENSSL_API_COMPAT;-DOPENSSL_API_COMPAT=10100"
      SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
endfunction()

# GoogleTest's header is most of a test file's compile time: it is compiled once, in a small
# executable of its own (so its code-generation flags match the tests'), and reused by every
# test executable.
function(qel_add_test_pch)
  if(TARGET qel_test_pch)
    return()
  endif()
  add_executable(qel_test_pch ${PROJECT_SOURCE_DIR}/cmake/TestPchMain.cpp)
  target_link_libraries(qel_test_pch PRIVATE qel_options GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(qel_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  qel_test_optimization(qel_test_pch)
endfunction()

# qel_add_test(<executable> LABEL <label> SOURCES <files>... [LIBS <targets>...]
#              [PROPERTIES <name> <value>...])
# PROPERTIES are further test properties of every test of the executable (RESOURCE_LOCK, ...).
function(qel_add_test exe)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  qel_add_test_pch()
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE qel_options ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(${exe} REUSE_FROM qel_test_pch)
  qel_test_optimization(${exe})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# qel_add_test_folder(<label> LIBS <targets>... [EXCLUDE <files>...])
# Each *Test.cpp of the folder is one test executable <label>_<FileStem>, so a test that
# changes process-wide state (OpenSSL, signals, the working directory) has a process of its own.
# EXCLUDE leaves files to the folder's own qel_add_test calls.
function(qel_add_test_folder label)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM tests ${ARG_EXCLUDE})
  endif()
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    qel_add_test(${label}_${stem} LABEL ${label} SOURCES ${src} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
