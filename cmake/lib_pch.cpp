// The library that builds the libraries' precompiled header (see
// cmake/OrbBuildSpeed.cmake); it holds no code of its own.
