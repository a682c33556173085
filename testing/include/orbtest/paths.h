// Paths of the build that test programs read at run time: the source tree,
// programs and plugins built beside them, generated tables. Each program gets
// the ones it needs from a small source the build writes into its build folder
// (orb_test_paths in cmake/OrbTargets.cmake). They are not -D flags: a path in
// the compile flags differs between clones and build folders, so every source
// of the program would miss the compiler cache; only that small source does now.
#pragma once

// The source tree and files in it.
extern const char ORB_SOURCE_DIR[];
extern const char ORB_SOURCE_STRINGS[];
extern const char ORB_STRINGS_FILE[];
extern const char ORB_TABLE_SOURCES[];
extern const char FENNICK_FIXTURE_DIR[];
extern const char FENNICK_EVENT_DIR[];
extern const char QUILLET_FIXTURE_SOURCE[];
extern const char TBLC_TEST_DIR[];
extern const char LORROW_FIXTURES[];
extern const char VIPS_JOIN_SCRIPT[];

// Tables generated in the build tree.
extern const char ORB_TABLE_DIR[];
extern const char FENNICK_TABLE_DIR[];
extern const char QUILLET_FIXTURE_DIR[];

// Programs and plugins built beside the tests.
extern const char ORB_MAIN_FIXTURE[];
extern const char ORB_CMAKE[];
extern const char ORB_SUITES_SCRIPT[];
extern const char ORB_AGENTSTUB[];
extern const char ORB_APPSTUB[];
extern const char ORB_APPHOST[];
extern const char ORB_BRISKLET[];
extern const char ORB_ORBELLINA[];
extern const char ORB_SLOW_SANE_BACKEND_DIR[];
extern const char ORBSCAN[];
extern const char ORB_FILEMANAGER_STUB[];
extern const char ORB_LOCKHOLDER[];
extern const char ORB_RECORDER_PLUGIN[];
extern const char ORB_NOENTRY_PLUGIN[];
extern const char ORB_SURVEY_DOUBLE_MODULE[];
extern const char ORB_SURVEY_DOUBLE_PARTIAL_MODULE[];
extern const char QUENBY_LIBRARY[];
extern const char QUILLET_TBLC[];
extern const char QUILLET_TBLDUMP[];
extern const char TBLC_TBLDUMP[];
