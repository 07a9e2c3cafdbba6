# The tests that run parallel work of their own (the static check, the fuzz targets' build
# and runs, the package's build) take half the machine's cores each, say so to CTest
# (PROCESSORS) and hold their jobs to that, so `ctest -j$(nproc)` keeps the load near the
# core count and the timed tests beside them see the machine they expect.
# The cores this process may use (nproc follows a taskset pin, as `ctest -j$(nproc)` does);
# the machine's count where nproc is missing.
execute_process(COMMAND nproc OUTPUT_VARIABLE quarn_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE quarn_nproc_failed ERROR_QUIET)
if(quarn_nproc_failed OR NOT quarn_cores MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT quarn_cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
math(EXPR QUARN_HEAVY_JOBS "${quarn_cores} / 2")
if(QUARN_HEAVY_JOBS LESS 1)
  set(QUARN_HEAVY_JOBS 1)
endif()

# quarn_confine(<target>): CTest runs the unit-test program <target> through
# tests/kit/isolation.sh: a home with a current kill-switch marker, recording stand-ins of the
# system tools first on PATH, and (as root) a network namespace with loopback only. Every
# `*_test` program of a package folder gets it (tests/CMakeLists.txt); a program whose tests
# gtest_discover_tests registers must get it before that call, which reads it. Further
# arguments name a runner the program is started through inside the confinement.
function(quarn_confine target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "sh;${PROJECT_SOURCE_DIR}/tests/kit/isolation.sh;--run;${ARGN}")
endfunction()

# quarn_unity(<target>...): with QUARN_UNITY_TESTS, the sources of a test program (or of a
# fake the tests link) are compiled eight to a unit, so the test framework's, the fakes' and
# the toolkit's headers and templates are parsed and generated once for several files: a
# quarter less compile time for a whole build (CI's). A developer's build keeps one unit a
# file, so a change rebuilds that file alone. In a unit, names in one file's anonymous
# namespace meet the next file's: helpers of one test program must differ in name.
function(quarn_unity)
  if(QUARN_UNITY_TESTS)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# quarn_module(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# A package: a static library quarn_<name> in namespace quarn::<name>, and, with
# QUARN_TESTING, its gtest binary <name>_test registered under the labels <name> and unit.
function(quarn_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(quarn_${name} STATIC ${M_SOURCES})
  target_include_directories(quarn_${name} PUBLIC
    "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(quarn_${name} PUBLIC ${M_DEPS})
  if(QUARN_TESTING)
    target_compile_definitions(quarn_${name} PUBLIC QUARN_TESTING=1)
    if(M_TESTS)
      add_executable(${name}_test ${M_TESTS})
      quarn_unity(${name}_test)
      target_link_libraries(${name}_test PRIVATE quarn_${name} ${M_TEST_DEPS} quarn_testkit
        GTest::gtest GTest::gmock GTest::gtest_main)
      add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "NO_PROXY=*;no_proxy=*")
      set_tests_properties(${name} PROPERTIES LABELS "${name};unit" TIMEOUT 600)
    endif()
  endif()
endfunction()

# quarn_embed(<target> <symbol> <file>)
# Builds <file> into <target> as `std::span<const std::byte> <symbol>()` in namespace
# quarn::embedded, declared in the generated header embedded/<symbol>.hpp.
function(quarn_embed target symbol file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out_dir "${PROJECT_BINARY_DIR}/generated/embedded")
  set(cpp "${out_dir}/${symbol}.cpp")
  set(hpp "${out_dir}/${symbol}.hpp")
  add_custom_command(
    OUTPUT "${cpp}" "${hpp}"
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DCPP=${cpp} -DHPP=${hpp} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/Embed.cmake"
    DEPENDS "${abs}" "${PROJECT_SOURCE_DIR}/cmake/Embed.cmake"
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE "${cpp}" "${hpp}")
endfunction()

# quarn_fuzz(<name> <source> DEPS ...): a libFuzzer target, only with QUARN_FUZZ.
function(quarn_fuzz name source)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  if(QUARN_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# quarn_package(<name> [DEPS ...] [TEST_DEPS ...] [EMBED symbol file ...])
# A package folder whose sources are every *.cpp in it: *_test.cpp files make the
# test binary, *_fuzz.cpp files become fuzz targets, the rest the library.
function(quarn_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(srcs)
  set(tests)
  set(fuzz)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests "${f}")
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz "${f}")
    else()
      list(APPEND srcs "${f}")
    endif()
  endforeach()
  if(NOT srcs)
    set(srcs "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  quarn_module(${name} SOURCES ${srcs} DEPS ${P_DEPS} TESTS ${tests} TEST_DEPS ${P_TEST_DEPS})
  foreach(f IN LISTS fuzz)
    get_filename_component(stem "${f}" NAME_WE)
    quarn_fuzz(${stem} "${f}" DEPS quarn_${name})
  endforeach()
endfunction()
