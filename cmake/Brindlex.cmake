# Build flags and the one-line helpers that register a test, a fuzz target and a benchmark.

function(brindlex_setup_flags)
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                      -Wcast-align -Woverloaded-virtual -Wformat=2)
  if(BRINDLEX_WERROR)
    add_compile_options(-Werror)
  endif()
  if(BRINDLEX_SANITIZE)
    add_compile_options(-fsanitize=${BRINDLEX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${BRINDLEX_SANITIZE})
  endif()
  # Clang's own linker where it is installed: the sanitizer trees link dozens of large test programs,
  # and lld does that several times faster than the system linker.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=lld" BRINDLEX_HAVE_LLD)
    if(BRINDLEX_HAVE_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
  endif()
  if(BRINDLEX_FUZZ)
    # Coverage instrumentation for every library, so a fuzz target sees the code it drives; only the
    # fuzz targets themselves link libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endfunction()

# brindlex_test_code(target)
# Compile settings for the code of a test program (not the libraries and programs it tests, which keep
# the tree's): test code is most of what CI compiles, and how fast it runs matters little next to
# how long it takes to build. GCC keeps -O1, under which its flow-based warnings still run; Clang's
# warnings do not depend on optimisation, and in the sanitizer trees -O0 compiles test code in about
# half the time of -O2 while the sanitizers check it all the same. The fuzz targets' coverage
# instrumentation is for the libraries they drive, so test code goes without it.
function(brindlex_test_code target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -O1)
  else()
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(BRINDLEX_FUZZ)
    get_target_property(options ${target} COMPILE_OPTIONS)
    list(REMOVE_ITEM options -fsanitize=fuzzer-no-link)
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${options}")
  endif()
endfunction()

# Turns a target name such as brindlex-phone-sim into the macro BRINDLEX_PHONE_SIM_PATH.
function(_brindlex_binary_macro out target)
  string(TOUPPER "${target}" name)
  string(REPLACE "-" "_" name "${name}")
  set(${out} "${name}_PATH" PARENT_SCOPE)
endfunction()

# brindlex_add_test(NAME n SOURCES ... [LIBS ...] [LABELS ...] [USES_BINARIES ...])
# One GoogleTest executable; every test in it is registered with ctest. USES_BINARIES names program
# targets the test starts: each becomes a macro (brindlex-rcs -> BRINDLEX_RCS_PATH) holding the path of
# this build tree's binary, so each sanitizer tree tests its own build. In the ThreadSanitizer tree
# only tests labelled tsan are built.
function(brindlex_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;USES_BINARIES" ${ARGN})
  if(BRINDLEX_TSAN_TESTS_ONLY AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  brindlex_test_code(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    BRINDLEX_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output/${T_NAME}"
    BRINDLEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  foreach(bin ${T_USES_BINARIES})
    _brindlex_binary_macro(macro ${bin})
    target_compile_definitions(${T_NAME} PRIVATE ${macro}="$<TARGET_FILE:${bin}>")
    add_dependencies(${T_NAME} ${bin})
  endforeach()
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-output/${T_NAME})
  include(GoogleTest)
  # gtest_discover_tests of this CMake cannot carry a list into a test property, so the labels go in as
  # one comma-joined label; ctest -L takes a regular expression, so -L tsan still selects "unit,tsan".
  string(JOIN "," labels ${T_LABELS})
  # Under ThreadSanitizer the programs a test starts inherit the suppressions of the uninstrumented
  # system libraries (tests/tsan.supp).
  set(env "")
  if(BRINDLEX_TSAN_TESTS_ONLY)
    set(env ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}" ${env})
endfunction()

# brindlex_add_fuzz(NAME n SOURCES ... [LIBS ...] CORPUS dir)
# A libFuzzer target, built only with BRINDLEX_FUZZ. Its ctest entry (label fuzz) starts from the
# committed seed corpus and runs for BRINDLEX_FUZZ_SECONDS; new inputs go to the build tree only.
# Half a minute each keeps the seven targets within CI's budget; a longer search is run by hand
# (cmake -DBRINDLEX_FUZZ_SECONDS=600, or the target binary itself with its own -max_total_time).
set(BRINDLEX_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs under ctest")
function(brindlex_add_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT BRINDLEX_FUZZ OR BRINDLEX_TSAN_TESTS_ONLY)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${F_NAME})
  add_test(NAME ${F_NAME}
    COMMAND sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${BRINDLEX_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}' '${F_CORPUS}'"
            $<TARGET_FILE:${F_NAME}>)
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 180)
endfunction()

# brindlex_add_bench(NAME n SOURCES ... [LIBS ...] [USES_BINARIES ...])
# A Google Benchmark executable in bin/; built, never run by ctest.
function(brindlex_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS;USES_BINARIES" ${ARGN})
  if(NOT BRINDLEX_BENCH OR BRINDLEX_TSAN_TESTS_ONLY)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  foreach(bin ${B_USES_BINARIES})
    _brindlex_binary_macro(macro ${bin})
    target_compile_definitions(${B_NAME} PRIVATE ${macro}="$<TARGET_FILE:${bin}>")
    add_dependencies(${B_NAME} ${bin})
  endforeach()
endfunction()

# brindlex_expose(TARGET t [PREFIX p] DIRS dir...)
# Gives a library an include folder of its own that holds only its headers: each DIR appears in it
# under the name PREFIX/<folder name> (a link into the sources), and that folder alone goes on the
# include path of the library and of whatever links it. So "base/clock.h" reaches pkg/base, while a
# header of a layer above (or beside) is not found unless the target links that layer.
function(brindlex_expose)
  cmake_parse_arguments(E "" "TARGET;PREFIX" "DIRS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${E_TARGET})
  set(parent ${root})
  if(E_PREFIX)
    set(parent ${root}/${E_PREFIX})
  endif()
  file(MAKE_DIRECTORY ${parent})
  foreach(dir ${E_DIRS})
    get_filename_component(name ${dir} NAME)
    if(NOT EXISTS ${parent}/${name})
      file(CREATE_LINK ${dir} ${parent}/${name} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${E_TARGET} PUBLIC ${root})
endfunction()
