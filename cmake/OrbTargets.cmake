# Helpers shared by every folder: warnings, tests, benchmarks and fuzz targets.

# The compiler cache, the linker and the test programs' precompiled headers.
include(${CMAKE_CURRENT_LIST_DIR}/OrbBuildSpeed.cmake)

# Warnings as errors on our own code.
function(orb_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# orb_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT <seconds>])
# One test program; each of its test suites becomes a ctest test
# ("<name>:<Suite>", see OrbGTestSuites.cmake) with the given labels, whose
# test cases run each in a process of its own within TIMEOUT seconds (60 when
# not given; 30 for the label sane, so that a hang inside sane-backends' test
# device ends soon and `make test` tries once more). The shared main in
# testing/ points HOME, XDG_* and TMPDIR at a fresh temporary folder for each.
# Its sources compile with a precompiled header of gtest, gmock and the
# standard library (and Qt's headers when it links Qt Widgets); see
# OrbBuildSpeed.cmake.
# orb_install_library(<target>): installs one of our shared libraries or
# plug-in modules into lib/orbellina, where the libraries find each other
# ($ORIGIN) and the programs find them ($ORIGIN/../lib/orbellina).
function(orb_install_library target)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${target} LIBRARY DESTINATION ${ORB_INSTALL_LIBDIR})
endfunction()

function(orb_add_gtest name)
    if(NOT ORB_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_TIMEOUT AND "sane" IN_LIST ARG_LABELS)
        set(ARG_TIMEOUT 30)
    elseif(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 60)
    endif()
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${ORB_TEST_TIME_SCALE}")
    add_executable(${name} ${ARG_SOURCES})
    orb_warnings(${name})
    target_link_libraries(${name} PRIVATE orb_test_main GTest::gtest GTest::gmock ${ARG_LIBS})
    orb_test_optimization(${name})
    set_property(GLOBAL APPEND PROPERTY ORB_TEST_PROGRAMS ${name})
    # The suites are listed right after the program links, in parallel with the
    # rest of the build; listed when ctest starts, the programs would be started
    # one after another then.
    set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    add_custom_command(TARGET ${name} POST_BUILD
        BYPRODUCTS "${tests_file}"
        COMMAND "${CMAKE_COMMAND}"
                -D "PROGRAM=$<TARGET_FILE:${name}>"
                -D "TARGET=${name}"
                -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}"
                -D "CTEST_FILE=${tests_file}"
                -D "LIMIT=${ARG_TIMEOUT}"
                -P "${PROJECT_SOURCE_DIR}/cmake/OrbGTestSuites.cmake"
        VERBATIM)
    # A change of the script relinks the programs, which writes their lists again.
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/OrbGTestSuites.cmake")
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
    file(WRITE "${include_file}"
        "if(EXISTS \"${tests_file}\")\n"
        "  include(\"${tests_file}\")\n"
        "else()\n"
        "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
    # The labels come from a script of their own, written at configuration and
    # read by ctest after the suites' list: a change of labels then needs no
    # new link of the program, which writes that list.
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${script}"
        "foreach(t IN LISTS ${name}_TESTS)\n"
        "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
        "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# orb_add_test_support(<name> SOURCES ... [LIBS ...])
# Sources that several test programs share (harnesses, fixtures, checks),
# compiled once as an object library instead of once per program. A program
# links it like any library and gets its objects whole, as if it listed the
# sources itself (test cases that register themselves and symbols that only a
# loaded module looks up included). The sources compile as the test programs'
# own do: the same optimisation and precompiled header. LIBS are public: what
# the support's headers include, the programs see too. Objects of an object
# library named in LIBS are not passed on; the programs link that one too.
function(orb_add_test_support name)
    if(NOT ORB_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} OBJECT ${ARG_SOURCES})
    # Position-independent code for an executable, as the programs' own
    # sources: the precompiled header is only used with the setting it was
    # made with.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    orb_warnings(${name})
    target_link_libraries(${name} PUBLIC orb_test_main GTest::gtest GTest::gmock ${ARG_LIBS})
    orb_test_optimization(${name})
    set_property(GLOBAL APPEND PROPERTY ORB_TEST_SUPPORT_LIBRARIES ${name})
endfunction()

# orb_test_paths(<target> <NAME> <path> [<NAME> <path>] ...)
# Paths of the build that a test program, test library or benchmark reads at
# run time (generator expressions such as $<TARGET_FILE:x> allowed): each
# becomes `const char NAME[]`, declared in testing/include/orbtest/paths.h and
# defined in one small source written into the build folder. As -D flags they
# would make every source of the target miss the compiler cache in any other
# clone or build folder; now only that small source differs, and it is compiled
# without the precompiled header.
function(orb_test_paths target)
    string(CONCAT content "// Written by the build (orb_test_paths): paths of this build tree.\n"
                          "#include \"orbtest/paths.h\"\n")
    set(args ${ARGN})
    while(args)
        list(POP_FRONT args name value)
        if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$" OR "${value}" STREQUAL "")
            message(FATAL_ERROR "orb_test_paths(${target}): expected NAME path pairs, got '${name}' '${value}'")
        endif()
        string(REPLACE "\\" "\\\\" value "${value}")
        string(REPLACE "\"" "\\\"" value "${value}")
        string(APPEND content "extern const char ${name}[];\nconst char ${name}[] = \"${value}\";\n")
    endwhile()
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp")
    file(GENERATE OUTPUT "${out}" CONTENT "${content}")
    set_source_files_properties("${out}" PROPERTIES GENERATED ON SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    target_sources(${target} PRIVATE "${out}")
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/testing/include")
endfunction()

# orb_qt_test_environment(<test program> ...)
# The tests of these programs run on Qt's offscreen platform and, under
# AddressSanitizer, pass over the leaks of fontconfig's own configuration
# (platform/ui/testsupport/lsan.supp). Call it in the programs' folder.
function(orb_qt_test_environment)
    if(NOT ORB_BUILD_TESTS)
        return()
    endif()
    set(supp "${PROJECT_SOURCE_DIR}/platform/ui/testsupport/lsan.supp")
    foreach(name IN LISTS ARGN)
        set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake")
        file(WRITE "${script}"
            "foreach(t IN LISTS ${name}_TESTS)\n"
            "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT "
            "\"QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${supp}\")\n"
            "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endforeach()
endfunction()

# orb_add_bench(<name> SOURCES ... [LIBS ...])
# A Google Benchmark program. ctest runs it once with a minimal time (label bench),
# asserting nothing about speed; `make bench` runs it for real. Its COST starts
# it before the short tests in a build tree that has no timings yet (a fresh
# clone, CI), so that a long one does not run alone at the end.
function(orb_add_bench name)
    if(NOT ORB_BUILD_BENCH)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    orb_warnings(${name})
    target_link_libraries(${name} PRIVATE benchmark::benchmark orb_ids ${ARG_LIBS})
    if(ORB_BUILD_TESTS)
        add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.001)
        set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 300 COST 10)
    endif()
    set_property(GLOBAL APPEND PROPERTY ORB_BENCHMARKS ${name})
endfunction()

# orb_add_fuzzer(<name> SOURCES ... [LIBS ...])
# A libFuzzer target, built only in the fuzz preset; its seed corpus lies in
# fuzz/corpus/<name>/.
function(orb_add_fuzzer name)
    if(NOT ORB_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    orb_warnings(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    add_dependencies(fuzzers ${name})
endfunction()

# Grows the TIMEOUT of every test of the current directory by
# ORB_TEST_TIME_SCALE (sanitized builds run several times slower). Called at
# the end of each CMakeLists.txt that gives its tests a TIMEOUT; the suites of
# orb_add_gtest scale theirs themselves.
function(orb_scale_test_timeouts)
    if(ORB_TEST_TIME_SCALE EQUAL 1)
        return()
    endif()
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} TIMEOUT timeout)
        if(timeout)
            math(EXPR timeout "${timeout} * ${ORB_TEST_TIME_SCALE}")
            set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
        endif()
    endforeach()
endfunction()
