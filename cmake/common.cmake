# One interface target carries the language level, warnings and defines for every target.
add_library(mendle_options INTERFACE)
target_compile_features(mendle_options INTERFACE cxx_std_20)
target_compile_options(mendle_options INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)
# GCC 12 at -O3 (the Release build) warns of overlapping copies inside
# std::string's own assignment and insert (GCC bug 105329), on every line that
# assigns a literal to a string; our code has no such copy to be warned of.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(mendle_options INTERFACE -Wno-restrict)
endif()
# base/ holds what every layer may include (thread_safety.h); clang checks
# the locking it marks.
target_include_directories(mendle_options INTERFACE ${PROJECT_SOURCE_DIR}/base)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(mendle_options INTERFACE -Wthread-safety)
endif()
if(MENDLE_WERROR)
  target_compile_options(mendle_options INTERFACE -Werror)
endif()
# 64-bit file offsets everywhere, so that no seek or positioned read beyond
# 2 GiB is truncated where a 32-bit off_t is the default.
target_compile_definitions(mendle_options INTERFACE
  _FILE_OFFSET_BITS=64
  QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
set(CMAKE_CXX_EXTENSIONS OFF)
# Thread affinity ("GUI thread only") is checked in every build but a release build.
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  target_compile_definitions(mendle_options INTERFACE MENDLE_CHECK_AFFINITY=1)
endif()

set(MENDLE_SANITIZE "" CACHE STRING "Sanitizers: empty, address, thread or fuzzer (clang)")
if(MENDLE_SANITIZE STREQUAL "address")
  target_compile_options(mendle_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(mendle_options INTERFACE -fsanitize=address,undefined)
elseif(MENDLE_SANITIZE STREQUAL "fuzzer")
  # Coverage for libFuzzer in every library, with ASan and UBSan; the fuzz
  # targets alone link libFuzzer's main.
  target_compile_options(mendle_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(mendle_options INTERFACE -fsanitize=address,undefined)
  # Clang tells of ASan only through __has_feature; the code asks as for GCC
  # (libstdc++ reads both alike).
  target_compile_definitions(mendle_options INTERFACE __SANITIZE_ADDRESS__=1)
elseif(MENDLE_SANITIZE STREQUAL "thread")
  target_compile_options(mendle_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(mendle_options INTERFACE -fsanitize=thread)
endif()

# Tests under Qt's offscreen platform need a private runtime folder.
set(MENDLE_TEST_RUNTIME_DIR "${CMAKE_BINARY_DIR}/xdg-runtime")
file(MAKE_DIRECTORY "${MENDLE_TEST_RUNTIME_DIR}")
file(CHMOD "${MENDLE_TEST_RUNTIME_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# mendle_add_test(<name> LABEL <label> SOURCES ... LIBS ... [GUI])
function(mendle_add_test name)
  cmake_parse_arguments(T "GUI" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE mendle_options ${T_LIBS} GTest::gtest GTest::gmock)
  if(T_GUI)
    target_link_libraries(${name} PRIVATE mendle_gui_test_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${MENDLE_TEST_RUNTIME_DIR};XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/xdg-cache")
endfunction()
