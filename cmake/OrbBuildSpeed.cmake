# Build speed for every preset: the compiler cache, the linker, thin static
# libraries and the test programs' precompiled headers. None of it changes what
# is built; turning any of it off (ORB_CCACHE=OFF, ORB_LINKER=default,
# ORB_THIN_ARCHIVES=OFF, ORB_TEST_PCH=OFF) gives the same programs, only slower
# to make.

include(CheckLinkerFlag)

# Compiler cache. ccache keeps its objects in the user's cache folder
# (~/.cache/ccache, or CCACHE_DIR), shared by every build tree and clone on the
# machine. The settings that make that sharing work are given here, on the
# launcher's command line, not taken from a configuration file:
#   CCACHE_BASEDIR  paths under the source tree are hashed relative to it, so
#                   two clones in different folders hit each other's objects;
#   CCACHE_NOHASHDIR  the build folder is left out of the hash of -g builds
#                   (debug information then names the folder that first built
#                   the object);
#   CCACHE_SLOPPINESS  what precompiled headers need (a header made during the
#                   build is used at once);
#   CCACHE_PCH_EXTSUM  a precompiled header is known by the checksum file its
#                   holder writes beside it (cmake/pch-checksum), not hashed
#                   whole (hundreds of megabytes) at every lookup of a source
#                   that uses it; in a fresh clone that hashing cost seconds
#                   per test source even when every object came from the cache;
#   CCACHE_INODECACHE  the checksums of files ccache has hashed are kept,
#                   keyed by inode, size and times, for the next compile: a
#                   hit otherwise hashes every header its manifest names again,
#                   the precompiled headers (hundreds of megabytes) among them,
#                   seconds of a hit that take a tenth of a second with it;
#   CCACHE_DEPEND   a compile that misses is looked up by the headers its
#                   dependency file (-MD, which the build asks for anyway)
#                   names, not by the preprocessed source: ccache's own run of
#                   the preprocessor on every miss, a third to half a second of
#                   processor time for each of our sources, is not paid;
#   CCACHE_MAXSIZE  the cache's size limit (ORB_CCACHE_MAXSIZE).
option(ORB_CCACHE "Compile through ccache when it is installed" ON)
set(ORB_CCACHE_MAXSIZE "5G" CACHE STRING "Size limit of the compiler cache")
if(ORB_CCACHE)
    find_program(ORB_CCACHE_PROGRAM ccache)
    if(ORB_CCACHE_PROGRAM)
        set(launcher env
            "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
            CCACHE_NOHASHDIR=1
            CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
            CCACHE_PCH_EXTSUM=true
            CCACHE_INODECACHE=true
            CCACHE_DEPEND=true
            "CCACHE_MAXSIZE=${ORB_CCACHE_MAXSIZE}"
            "${ORB_CCACHE_PROGRAM}")
        foreach(lang C CXX)
            # A plain "ccache" from the environment is replaced by the launcher
            # above; any other launcher the user chose stays.
            if(NOT CMAKE_${lang}_COMPILER_LAUNCHER OR CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "^([^;]*/)?ccache$")
                set(CMAKE_${lang}_COMPILER_LAUNCHER "${launcher}")
            endif()
        endforeach()
    else()
        message(STATUS "ccache not found: compiling without the compiler cache (make deps installs it)")
    endif()
endif()

# orb_drop_path_definitions(<imported target> <macro> ...)
# Removes compile definitions that carry a folder from what an imported
# library gives its users. Qt6::Test defines QT_TESTCASE_BUILDDIR and
# QT_TESTCASE_SOURCEDIR (the user's folders, for QTEST_MAIN and QFINDTESTDATA,
# which no test here uses): with them every source of a program that links it
# would miss the compiler cache in another clone or build folder.
function(orb_drop_path_definitions target)
    get_target_property(defs ${target} INTERFACE_COMPILE_DEFINITIONS)
    if(NOT defs)
        return()
    endif()
    foreach(macro IN LISTS ARGN)
        list(FILTER defs EXCLUDE REGEX "^${macro}(=|$)")
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${defs}")
endfunction()

# Linker: mold for g++, lld for clang (the presets choose), or the compiler's
# default when ORB_LINKER is "default" or the chosen one is not there.
set(ORB_LINKER "default" CACHE STRING "Linker for every program and library: mold, lld or default")
set_property(CACHE ORB_LINKER PROPERTY STRINGS default mold lld)
if(NOT ORB_LINKER STREQUAL "default")
    check_linker_flag(CXX "-fuse-ld=${ORB_LINKER}" ORB_HAVE_LINKER_${ORB_LINKER})
    if(ORB_HAVE_LINKER_${ORB_LINKER})
        add_link_options("-fuse-ld=${ORB_LINKER}")
        if(ORB_LINKER STREQUAL "mold")
            # mold 1.10 can begin the read-only-after-relocation range a few
            # bytes before the page the writable data starts on, where a
            # program's zero-filled thread-local data lies; that page is not
            # mapped and the loader refuses the program ("cannot apply
            # additional memory protection after relocation"). Segments that
            # start on pages of their own leave no such gap.
            add_link_options("LINKER:-z,separate-loadable-segments")
        endif()
    else()
        message(WARNING "Linker ${ORB_LINKER} does not work here; using the compiler's default (make deps installs it)")
        unset(ORB_HAVE_LINKER_${ORB_LINKER} CACHE)  # look again at the next configure
    endif()
endif()

# Static libraries as thin archives: the archive lists its objects instead of
# holding a copy of them (hundreds of megabytes of debug information written
# again at every change); the linkers read the objects where they lie. The
# static libraries are only linked inside this build tree, never installed.
option(ORB_THIN_ARCHIVES "Static libraries as thin archives" ON)
if(ORB_THIN_ARCHIVES)
    foreach(lang C CXX)
        set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
        set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
        # ar writes the symbol index itself; ranlib after it read every
        # object again for the same index.
        set(CMAKE_${lang}_ARCHIVE_FINISH "")
    endforeach()
endif()

# Optimisation of the test programs' own sources. In an optimised build
# (RelWithDebInfo: the default, tsan and CI builds) they compile with -Og:
# a test source's compile time goes mostly into code generation for gtest's
# and gmock's templates, and -Og takes about a third less than -O2. The libraries
# under test, the benchmarks and the fuzz targets keep the build type's -O2.
# Empty ORB_TEST_OPTIMIZATION keeps the build type's level for the tests too.
set(ORB_TEST_OPTIMIZATION "-Og" CACHE STRING "Optimisation flag of the test programs' sources in RelWithDebInfo builds")

function(orb_test_optimization target)
    if(ORB_TEST_OPTIMIZATION)
        target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${ORB_TEST_OPTIMIZATION}>")
    endif()
endfunction()

# Precompiled headers of the test programs. Every program made by orb_add_gtest
# and every support library made by orb_add_test_support reuses one of two
# headers built once per build tree: gtest, gmock and the standard library, or
# the same with Qt's headers for the targets that link Qt Widgets. Which one is
# settled at the end of the configuration, when every target and its libraries
# are known.
option(ORB_TEST_PCH "Precompiled headers for the test programs" ON)

set(ORB_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
    <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <set> <span> <sstream> <string> <string_view> <thread> <tuple> <unordered_map> <utility>
    <variant> <vector>)
set(ORB_TEST_PCH_QT_HEADERS
    <QApplication> <QCheckBox> <QComboBox> <QCoreApplication> <QImage> <QLabel> <QLineEdit>
    <QObject> <QPointer> <QPushButton> <QString> <QTimer> <QWidget>)

# Whether <target> links Qt Widgets, directly or through its libraries.
function(_orb_links_qt_widgets target out)
    set(seen "")
    set(todo ${target})
    while(todo)
        list(POP_FRONT todo t)
        if(t IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${t})
        if(t MATCHES "^Qt6?::Widgets$")
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
        if(NOT TARGET ${t})
            continue()
        endif()
        get_target_property(aliased ${t} ALIASED_TARGET)
        if(aliased)
            list(APPEND todo ${aliased})
            continue()
        endif()
        get_target_property(type ${t} TYPE)
        set(links "")
        # A shared library's own links give its users no compile flags.
        if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT (type STREQUAL "SHARED_LIBRARY" AND NOT t STREQUAL target))
            get_target_property(direct ${t} LINK_LIBRARIES)
            if(direct)
                list(APPEND links ${direct})
            endif()
        endif()
        get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
        if(iface)
            list(APPEND links ${iface})
        endif()
        foreach(l IN LISTS links)
            # $<LINK_ONLY:x> and similar wrappers name a library all the same.
            string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" l "${l}")
            if(l AND NOT l MATCHES "^\\$<")
                list(APPEND todo ${l})
            endif()
        endforeach()
    endwhile()
    set(${out} FALSE PARENT_SCOPE)
endfunction()

# The program that builds one of the headers: it links what its users link, so
# that its compile flags match theirs (a header built with other flags would
# silently not be used).
function(_orb_test_pch_holder name)
    cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
    add_executable(${name} ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
    orb_warnings(${name})
    orb_test_optimization(${name})
    target_link_libraries(${name} PRIVATE orb_test_main GTest::gtest GTest::gmock ${ARG_LIBS})
    target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
    # Under ccache the holder also writes the header's checksum file (see the
    # compiler cache above).
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
        set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
            "${PROJECT_SOURCE_DIR}/cmake/pch-checksum;${CMAKE_CXX_COMPILER_LAUNCHER}")
    endif()
endfunction()

function(_orb_apply_test_pch)
    # The programs and the support libraries they share (orb_add_test_support).
    get_property(programs GLOBAL PROPERTY ORB_TEST_PROGRAMS)
    get_property(support GLOBAL PROPERTY ORB_TEST_SUPPORT_LIBRARIES)
    list(APPEND programs ${support})
    if(NOT programs)
        return()
    endif()
    foreach(p IN LISTS programs)
        # With the header precompiled, g++ 12 inlines libstdc++'s string and
        # optional code differently and then reports its known false positives
        # of these flow-based warnings inside it; they stay warnings here.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            target_compile_options(${p} PRIVATE -Wno-error=array-bounds -Wno-error=stringop-overflow
                                   -Wno-error=stringop-overread -Wno-error=restrict
                                   -Wno-error=maybe-uninitialized)
        endif()
        _orb_links_qt_widgets(${p} qt)
        if(qt)
            if(NOT TARGET orb_test_pch_qt)
                find_package(Qt6 REQUIRED COMPONENTS Widgets)
                _orb_test_pch_holder(orb_test_pch_qt LIBS Qt6::Widgets
                                     HEADERS ${ORB_TEST_PCH_HEADERS} ${ORB_TEST_PCH_QT_HEADERS})
            endif()
            target_precompile_headers(${p} REUSE_FROM orb_test_pch_qt)
        else()
            if(NOT TARGET orb_test_pch)
                _orb_test_pch_holder(orb_test_pch HEADERS ${ORB_TEST_PCH_HEADERS})
            endif()
            target_precompile_headers(${p} REUSE_FROM orb_test_pch)
        endif()
    endforeach()
endfunction()

if(ORB_TEST_PCH)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orb_apply_test_pch)
endif()

# Unity builds of the test programs (never of the libraries, whose file-local
# names must stay apart). A test source's compile time goes mostly into what
# every test source repeats (gtest's and gmock's templates, the standard
# library, the fakes' headers); a few of them compiled as one unit share that
# work (16 of the settings model's test sources: 155 s of CPU one by one, 62 s
# in batches of six, 50 s as one unit). Each batch is a source
# "<program>_unity_<n>.cpp" in the program's build folder that includes its
# test sources by paths relative to itself, so that it reads the same in every
# clone and hits the compiler cache of any other (CMake's own UNITY_BUILD
# writes absolute paths). Compiler messages and test failures still name the
# test source and its line. Only the sources named "*_test.cpp" are batched,
# in the order of their paths; the file-local names of one program's test
# sources must differ. A source that must compile alone sets the source
# property ORB_NO_UNITY; ORB_TEST_UNITY=OFF compiles every test source alone.
option(ORB_TEST_UNITY "Compile the test programs' sources in batches" ON)
set(ORB_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per unity batch")

function(_orb_apply_test_unity)
    get_property(programs GLOBAL PROPERTY ORB_TEST_PROGRAMS)
    foreach(p IN LISTS programs)
        get_target_property(sources ${p} SOURCES)
        get_target_property(srcdir ${p} SOURCE_DIR)
        get_target_property(bindir ${p} BINARY_DIR)
        set(batched "")
        set(kept "")
        foreach(s IN LISTS sources)
            if(IS_ABSOLUTE "${s}")
                set(abs "${s}")
            else()
                set(abs "${srcdir}/${s}")
            endif()
            cmake_path(NORMAL_PATH abs)
            get_source_file_property(alone "${s}" TARGET_DIRECTORY ${p} ORB_NO_UNITY)
            if(abs MATCHES "_test\\.cpp$" AND NOT alone AND NOT "${s}" MATCHES "^\\$<")
                list(APPEND batched "${abs}")
            else()
                list(APPEND kept "${s}")
            endif()
        endforeach()
        list(LENGTH batched count)
        if(count LESS 2)
            continue()
        endif()
        list(SORT batched)
        # Batches of nearly equal size, none above ORB_TEST_UNITY_BATCH.
        math(EXPR units "(${count} + ${ORB_TEST_UNITY_BATCH} - 1) / ${ORB_TEST_UNITY_BATCH}")
        set(unit 0)
        set(index 0)
        set(content "")
        foreach(abs IN LISTS batched)
            file(RELATIVE_PATH rel "${bindir}" "${abs}")
            string(APPEND content "#include \"${rel}\"\n")
            math(EXPR index "${index} + 1")
            math(EXPR end "(${unit} + 1) * ${count} / ${units}")
            if(index EQUAL end)
                set(out "${bindir}/${p}_unity_${unit}.cpp")
                file(CONFIGURE OUTPUT "${out}" CONTENT
                     "// Written by the build (ORB_TEST_UNITY): test sources compiled as one unit.\n${content}"
                     @ONLY)
                list(APPEND kept "${out}")
                set(content "")
                math(EXPR unit "${unit} + 1")
            endif()
        endforeach()
        set_property(TARGET ${p} PROPERTY SOURCES ${kept})
    endforeach()
endfunction()

if(ORB_TEST_UNITY)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orb_apply_test_unity)
endif()

# A compile definition that carries a folder of this clone or of its build tree
# makes every source of its target miss the compiler cache in any other clone
# (one such flag cost minutes of every fresh build): the configuration stops
# and names it. Paths a program reads at run time go through orb_test_paths.
function(_orb_check_path_definitions dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
        foreach(prop COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS)
            get_target_property(values ${t} ${prop})
            if(NOT values)
                continue()
            endif()
            foreach(v IN LISTS values)
                string(FIND "${v}" "${CMAKE_SOURCE_DIR}" in_source)
                string(FIND "${v}" "${CMAKE_BINARY_DIR}" in_build)
                if(v MATCHES "TARGET_(LINKER_)?FILE" OR in_source GREATER -1 OR in_build GREATER -1)
                    message(FATAL_ERROR "${t}: ${prop} \"${v}\" names a folder of this build; "
                                        "use orb_test_paths (cmake/OrbTargets.cmake) so that its sources hit the "
                                        "compiler cache in other clones")
                endif()
            endforeach()
        endforeach()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
        _orb_check_path_definitions(${sub})
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orb_check_path_definitions ${CMAKE_SOURCE_DIR})
