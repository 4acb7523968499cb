# find_package(kiv): kiv::kiv (libkiv.so.0) and kiv::kiv_static (libkiv.a).
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/kivTargets.cmake)
