#!/bin/sh
# Builds the JSON fuzz target with clang-16 and libc++ (no clang in Debian 12
# compiles libstdc++ 12's <expected>), then, given "replay", runs it once over
# the seed corpus, or, given "run SECONDS", fuzzes for that long.
#   tests/fuzz/json/build.sh OUT_DIR [replay | run SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${1:?output folder}
mode=${2:-replay}
mkdir -p "$out/obj"

cxx=clang++-16
flags="-std=c++2b -stdlib=libc++ -O1 -g -fsanitize=fuzzer-no-link,address -I$root/src -I$root/tests/json"
objs=""
for src in "$root"/src/json/*.cpp "$here/json_fuzz.cpp"; do
    obj="$out/obj/$(basename "$src" .cpp).o"
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/src/json" "$root/tests/json" -name '*.hpp' -newer "$obj")" ]; then
        $cxx $flags -c "$src" -o "$obj"
    fi
    objs="$objs $obj"
done
# The fuzzer runtime is built on libstdc++; it must be linked as well.
$cxx -stdlib=libc++ -fsanitize=address $objs \
    /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a \
    /usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.so -o "$out/json_fuzz"

case "$mode" in
replay) "$out/json_fuzz" -runs=0 "$here"/corpus/* ;;
run)
    mkdir -p "$out/corpus"
    "$out/json_fuzz" -max_total_time="${3:-60}" -max_len=4096 "$out/corpus" "$here/corpus" ;;
esac
