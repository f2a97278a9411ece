# The warnings every target of the project is built with: an interface target
# that each of them links, so they hold wherever a target is built from (the
# fuzz targets are also configured on their own).
if(NOT TARGET pellum_warnings)
    add_library(pellum_warnings INTERFACE)
    target_compile_options(pellum_warnings INTERFACE -Wall -Wextra -Wpedantic)
endif()
