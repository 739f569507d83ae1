# Warnings for our own code only; third-party headers come in as system includes.
add_library(replay_warnings INTERFACE)
target_compile_options(replay_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor -Woverloaded-virtual)
if(REPLAY_WERROR)
    target_compile_options(replay_warnings INTERFACE -Werror)
endif()
