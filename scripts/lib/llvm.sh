# Sourced by scripts/setup, scripts/fuzz and scripts/test: finds clang and the LLVM tools
# that belong to it, whatever its version. The machine's default clang (clang, clang++) is
# taken when there is one, else the newest versioned clang-N present; the LLVM tools must be
# of the same major version, since their profile formats change between versions.

# The newest N for which the command NAME-N exists, or nothing.
llvm_newest_version() {
    compgen -c -- "$1-" | awk -v prefix="$1-" \
        'index($0, prefix) == 1 && substr($0, length(prefix) + 1) ~ /^[0-9]+$/ {
             print substr($0, length(prefix) + 1) }' | sort -n | tail -1
}

# Sets CLANG_CC, CLANG_CXX (commands) and CLANG_MAJOR (14, say); fails when there is none.
find_clang() {
    CLANG_CC="" CLANG_CXX="" CLANG_MAJOR=""
    if command -v clang >/dev/null && command -v clang++ >/dev/null; then
        CLANG_CC=clang CLANG_CXX=clang++
    else
        local n
        n=$(llvm_newest_version clang++)
        if [ -n "$n" ] && command -v "clang-$n" >/dev/null; then
            CLANG_CC=clang-$n CLANG_CXX=clang++-$n
        fi
    fi
    [ -n "$CLANG_CXX" ] || return 1
    CLANG_MAJOR=$(echo __clang_major__ | "$CLANG_CXX" -E -P -x c++ - 2>/dev/null | tr -d '[:space:]')
    [[ "$CLANG_MAJOR" =~ ^[0-9]+$ ]]
}

# Prints the command for the LLVM tool NAME (llvm-cov, llvm-profdata) of clang's version:
# NAME-N, or NAME itself when it is that version. Fails when neither is there.
find_llvm_tool() {
    if command -v "$1-$CLANG_MAJOR" >/dev/null; then
        echo "$1-$CLANG_MAJOR"
    elif command -v "$1" >/dev/null &&
         "$1" --version 2>/dev/null | grep -q "LLVM version $CLANG_MAJOR\."; then
        echo "$1"
    else
        return 1
    fi
}

# True when the clang found can build and link a libFuzzer target with ASan and UBSan, as
# the fuzz build does; compiler-rt's fuzzer library comes in a package of its own.
clang_can_fuzz() {
    local dir ok=1
    dir=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
        >"$dir/probe.cpp"
    if "$CLANG_CXX" -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" \
        >/dev/null 2>&1; then
        ok=0
    fi
    rm -rf "$dir"
    return "$ok"
}
