# libkiv: the layers up to the C API once more, as position-independent code with every symbol
# but the kiv_ ones hidden, made into libkiv.a and libkiv.so.0 from one set of objects.  The
# program and the tests keep linking the layer libraries; nothing here changes them.
include(GNUInstallDirs)

add_library(kiv_objects OBJECT ${kiv_library_sources})
target_include_directories(kiv_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_compile_definitions(kiv_objects PRIVATE KIV_VERSION="${PROJECT_VERSION}")
set_target_properties(kiv_objects PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                      VISIBILITY_INLINES_HIDDEN ON)

set(kiv_public_include $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

add_library(kiv_static STATIC $<TARGET_OBJECTS:kiv_objects>)
target_include_directories(kiv_static INTERFACE ${kiv_public_include})
# A C program that links the archive needs the C++ runtime that its objects call.
target_link_libraries(kiv_static INTERFACE Threads::Threads $<INSTALL_INTERFACE:stdc++> $<INSTALL_INTERFACE:m>)
set_target_properties(kiv_static PROPERTIES OUTPUT_NAME kiv EXPORT_NAME kiv_static)

add_library(kiv_shared SHARED $<TARGET_OBJECTS:kiv_objects>)
target_include_directories(kiv_shared INTERFACE ${kiv_public_include})
target_link_libraries(kiv_shared PRIVATE Threads::Threads)
set_target_properties(kiv_shared PROPERTIES OUTPUT_NAME kiv EXPORT_NAME kiv VERSION ${PROJECT_VERSION} SOVERSION 0
                      LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/libkiv.map)
# Only kiv_ symbols leave the library (the version script hides the C++ runtime's, which stays
# inside it: a C program needs no C++ library beside it).
target_link_options(kiv_shared PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/packaging/libkiv.map)
if(NOT KIV_SANITIZE)
  target_link_options(kiv_shared PRIVATE -Wl,--no-undefined -static-libstdc++ -static-libgcc)
endif()

# Install: the header, both libraries, the CMake package (kiv::kiv shared, kiv::kiv_static) and
# the pkg-config files (kiv.pc for the shared library, kiv-static.pc for the archive), all
# relocatable, so that `cmake --install build --prefix P` works for any P.
install(FILES include/kiv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS kiv_shared EXPORT kivTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS kiv_static EXPORT kivTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT kivTargets NAMESPACE kiv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kiv COMPONENT development)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kivConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES packaging/kivConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kivConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kiv COMPONENT development)
# The pkg-config files find the prefix from where they lie.
file(RELATIVE_PATH KIV_PC_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
foreach(pc kiv kiv-static)
  configure_file(packaging/${pc}.pc.in ${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endforeach()
install(FILES doc/kiv.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
