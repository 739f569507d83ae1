# Warnings for our own code only; third-party headers come in as system includes.
add_library(replay_warnings INTERFACE)
target_compile_options(replay_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor -Woverloaded-virtual)
if(REPLAY_WERROR)
    target_compile_options(replay_warnings INTERFACE -Werror)
endif()
# GCC 12 warns of overlapping copies inside std::string's own operator+ and append once they
# are inlined at -O2 and above (GCC bug 105329): noise from the library about its own code,
# which would bury a real warning and stop a -Werror Release build (the benchmarks').
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(replay_warnings INTERFACE -Wno-restrict)
endif()
