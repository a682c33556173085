# orbinfo, run from the build tree and from an installed tree, finds its
# resources folder beside itself.
# Arguments: -DBUILD_DIR=<build tree> -DORBINFO=<orbinfo in the build tree> -DWORK=<scratch folder>
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/home" "${WORK}/run")
file(CHMOD "${WORK}/run" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# Keep the programs away from the user's real folders.
set(ENV{HOME} "${WORK}/home")
set(ENV{XDG_RUNTIME_DIR} "${WORK}/run")
set(ENV{TMPDIR} "${WORK}")
foreach(var XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_DIRS XDG_CACHE_HOME)
    unset(ENV{${var}})
endforeach()

function(check_orbinfo program prefix)
    execute_process(COMMAND "${program}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${program} failed (${rc}): ${err}")
    endif()
    foreach(expected
            "Installed at ${prefix}\n"
            "resources              ${prefix}/share/orbellina (exists)"
            "preferences folder     ${WORK}/home/.config/Vessa/Orbellina (missing)"
            "runtime folder         ${WORK}/run/orbellina (exists)"
            "work folder            ${WORK}/home/.cache/orbellina/work (exists)"
            "libTamsin.so"
            "Scanning is not available yet")
        string(FIND "${out}" "${expected}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${program}: no \"${expected}\" in:\n${out}")
        endif()
    endforeach()
    if(NOT EXISTS "${prefix}/share/orbellina/README.txt")
        message(FATAL_ERROR "no README.txt in ${prefix}/share/orbellina")
    endif()
endfunction()

get_filename_component(build_prefix "${ORBINFO}" DIRECTORY)
get_filename_component(build_prefix "${build_prefix}" DIRECTORY)
check_orbinfo("${ORBINFO}" "${build_prefix}")

# The default install, then the developers' tools (orbinfo among them).
foreach(component "" tools)
    set(only)
    if(component)
        set(only --component ${component})
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK}/prefix" ${only}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cmake --install ${only} failed (${rc}): ${out}${err}")
    endif()
endforeach()
check_orbinfo("${WORK}/prefix/bin/orbinfo" "${WORK}/prefix")

file(REMOVE_RECURSE "${WORK}")
