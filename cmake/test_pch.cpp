// The program that builds the test programs' precompiled header (see
// cmake/OrbBuildSpeed.cmake); it holds no tests of its own.
