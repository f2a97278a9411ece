// The unit each precompiled header is built with (cmake/precompiled.cmake).
