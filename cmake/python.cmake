# The Python module kiv._kiv: the C binding (python/src/kivmodule.c) over libkiv.a, for the
# interpreter whose headers and file-name suffix the build backend (python/_build) passes in.
enable_language(C)
set(KIV_PYTHON_INCLUDE "" CACHE PATH "The interpreter's include directory (Python.h)")
set(KIV_PYTHON_SUFFIX ".so" CACHE STRING "The interpreter's suffix of extension modules")
add_library(kiv_python MODULE python/src/kivmodule.c)
target_include_directories(kiv_python PRIVATE ${KIV_PYTHON_INCLUDE})
target_link_libraries(kiv_python PRIVATE kiv_static)
set_target_properties(kiv_python PROPERTIES PREFIX "" OUTPUT_NAME _kiv SUFFIX "${KIV_PYTHON_SUFFIX}"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/python C_VISIBILITY_PRESET hidden
                      LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/python/src/kivmodule.map)
# Self-contained: the C++ runtime inside, hidden with everything else but the module's entry.
target_link_options(kiv_python PRIVATE -static-libstdc++ -static-libgcc
                    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/python/src/kivmodule.map)
