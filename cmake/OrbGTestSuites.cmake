# Run after a test program links (cmake -P): lists its tests and writes the
# ctest file that makes one ctest test of each of its test suites, named
# "<program>:<Suite>". The program runs every test of the suite in a process of
# its own, forked from it once it is loaded (--orb_each_test_alone, see
# testing/test_main.cpp), so a test keeps its own process and fresh folders
# while the suite pays one program start.
# In: PROGRAM (the executable), TARGET (its name), WORKDIR, CTEST_FILE, LIMIT
# (seconds each test may take).
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKDIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    file(REMOVE "${CTEST_FILE}")
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

# The listing: a suite's name and a dot on a line of its own, its tests below,
# indented by two spaces; either may be followed by a comment ("  # ...").
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
    if(line MATCHES "^  ([^ #]+)")
        set(test "${CMAKE_MATCH_1}")
        if(suite STREQUAL "")
            message(FATAL_ERROR "${PROGRAM}: a test outside any suite in its listing: ${line}")
        endif()
        # Disabled tests (gtest's DISABLED_ prefix) are not run.
        if(NOT test MATCHES "^DISABLED_")
            list(APPEND "cases_${suite}" "${suite}.${test}")
        endif()
    elseif(line MATCHES "^([^ #]+)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
    endif()
endforeach()

set(content "# Written by cmake/OrbGTestSuites.cmake after ${TARGET} linked.\n")
set(entries "")
foreach(suite IN LISTS suites)
    set(cases ${cases_${suite}})
    list(LENGTH cases count)
    if(count EQUAL 0 OR suite MATCHES "^DISABLED_")
        continue()
    endif()
    set(entry "${TARGET}:${suite}")
    list(APPEND entries "${entry}")
    # The runner ends a test at LIMIT; ctest's own limit only guards the runner.
    math(EXPR whole "${LIMIT} * ${count} + 60")
    string(APPEND content
        "add_test([==[${entry}]==] [==[${PROGRAM}]==] [==[--orb_each_test_alone=${LIMIT}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${entry}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
        "TIMEOUT ${whole} COST ${count} SKIP_RETURN_CODE 77)\n"
        "set([==[${entry}_CASES]==] [==[${cases}]==])\n")
endforeach()
string(APPEND content "set(${TARGET}_TESTS [==[${entries}]==])\n")
file(WRITE "${CTEST_FILE}" "${content}")
