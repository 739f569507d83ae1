# Sanitizer flags go to compile and link alike, through one interface target every target links.
add_library(replay_sanitizers INTERFACE)
if(REPLAY_ASAN AND REPLAY_TSAN)
    message(FATAL_ERROR "REPLAY_ASAN and REPLAY_TSAN cannot be combined")
endif()
if(REPLAY_FUZZ AND REPLAY_TSAN)
    message(FATAL_ERROR "REPLAY_FUZZ and REPLAY_TSAN cannot be combined")
endif()
if(REPLAY_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "REPLAY_FUZZ needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
    endif()
    # Everything carries libFuzzer's coverage hooks and ASan+UBSan; only the fuzz targets link
    # libFuzzer's own main (-fsanitize=fuzzer, fuzz/CMakeLists.txt).
    set(_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
             -fno-sanitize-recover=undefined)
elseif(REPLAY_ASAN)
    set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(REPLAY_TSAN)
    set(_san -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(_san)
    target_compile_options(replay_sanitizers INTERFACE ${_san})
    target_link_options(replay_sanitizers INTERFACE ${_san})
endif()

# The thread-affinity checks (src/base/thread_affinity.h): on in the sanitizer flavours, which
# run the threaded suites, and wherever REPLAY_THREAD_CHECKS asks for them; a build without
# NDEBUG has them anyway.
option(REPLAY_THREAD_CHECKS "Check that functions bound to one thread run on it" OFF)
if(REPLAY_THREAD_CHECKS OR REPLAY_ASAN OR REPLAY_TSAN)
    target_compile_definitions(replay_sanitizers INTERFACE REPLAY_THREAD_CHECKS)
endif()
