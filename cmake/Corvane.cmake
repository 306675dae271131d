# Small helpers so every folder declares its target the same way.
#
#   corvane_library(json SOURCES a.cpp b.cpp DEPS fmt::fmt)
#     -> target corvane_json (alias corvane::json), include root = src/
#   corvane_test(json SOURCES x_test.cpp DEPS corvane::json)
#     -> executable <name>_tests registered with CTest (gtest_discover_tests), linked with the
#        shared test support (tests/support: temporary folder, deadline poll, environment setter)

function(corvane_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE OR NOT ARG_SOURCES)
    add_library(corvane_${name} INTERFACE)
    target_include_directories(corvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(corvane_${name} INTERFACE ${ARG_DEPS})
  else()
    if(CORVANE_SHARED_LIBS)
      add_library(corvane_${name} SHARED ${ARG_SOURCES})
      # No <target>_EXPORTS macro: its difference between targets would refuse the shared
      # precompiled header everywhere but in its owner.
      set_target_properties(corvane_${name} PROPERTIES DEFINE_SYMBOL "")
    else()
      add_library(corvane_${name} STATIC ${ARG_SOURCES})
    endif()
    target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  add_library(corvane::${name} ALIAS corvane_${name})
endfunction()

function(corvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} corvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANE_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
endfunction()

# A benchmark program; CTest runs it once with small sizes (CORVANE_BENCH_SMALL=1).
function(corvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  corvane_use_allocator(${name})
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(CORVANE_BUILD_TESTS)
    add_test(NAME bench.${name} COMMAND ${name} --benchmark_min_time=0.01)
    set_tests_properties(bench.${name} PROPERTIES ENVIRONMENT "CORVANE_BENCH_SMALL=1" LABELS bench)
  endif()
endfunction()

# Links the chosen allocator into an executable (see CORVANE_ALLOCATOR); nothing for sanitizer
# builds, whose runtime replaces the allocator itself.
function(corvane_use_allocator target)
  if(CORVANE_SANITIZE OR CORVANE_ALLOCATOR STREQUAL "system")
    return()
  endif()
  if(NOT CORVANE_ALLOCATOR MATCHES "^(mimalloc|jemalloc)$")
    message(FATAL_ERROR "CORVANE_ALLOCATOR must be system, mimalloc or jemalloc")
  endif()
  find_library(corvane_allocator_library NAMES ${CORVANE_ALLOCATOR} REQUIRED)
  # Linked ahead of the C library, so its malloc and free replace the C library's everywhere.
  target_link_libraries(${target} PRIVATE ${corvane_allocator_library})
endfunction()

# A build setting that holds the start of every address of a web site the program trusts:
#   corvane_https_prefix_setting(CORVANE_REMOTE_CONTROL_PREFIX "https://remote-control.invalid/" "…")
# declares the cache value with its default and refuses, at configure time, anything but an https://
# address ending in "/" without quotes, backslashes or spaces: the value is compiled into the program
# as a string literal and compared byte for byte with the addresses agents report.
function(corvane_https_prefix_setting name default doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  set(value "$CACHE{${name}}")
  if(NOT value MATCHES "^https://[^/\"\\\\ ][^\"\\\\ ]*/$")
    message(FATAL_ERROR "${name} must be an https:// address ending in \"/\" without quotes, "
                        "backslashes or spaces (it is \"${value}\")")
  endif()
endfunction()

# Makes every compiled target under `dir` (recursively) reuse the precompiled header of `owner`.
# All targets share the build's compile options, so the one header is valid for each of them.
function(corvane_share_precompiled_header dir owner)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT target STREQUAL owner AND type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    corvane_share_precompiled_header(${child} ${owner})
  endforeach()
endfunction()

# Runs a test program under a virtual display of its own: CORVANE_XVFB_RUN with xvfb-run's usual
# screen, CORVANE_XVFB_RUN_APP with the application's window size. -noreset: an X server resets
# when its last client leaves, and a program that connects during the reset finds no display; the
# tests start and end programs one after another on one server.
set(CORVANE_XVFB_RUN xvfb-run -a -s "-screen 0 1280x1024x24 -noreset")
set(CORVANE_XVFB_RUN_APP xvfb-run -a -s "-screen 0 1280x900x24 -noreset")

# Silences, for the named sources of the calling folder only, GCC 12's known false positives on
# inlined std::string copies at -O3 (GCC bugs 105329, 105545, 109299: lengths it cannot see to be
# bounded, and a short string's inline buffer taken for the whole object). Clang never warns there.
function(corvane_string_copy_false_positives)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES
      COMPILE_OPTIONS "-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-array-bounds;-Wno-restrict")
  endif()
endfunction()
