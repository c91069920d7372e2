#!/usr/bin/env bash
# Compiles the sign-in helper's macOS backend for syntax, with ARC, against GNUstep's AppKit and our
# stand-ins for the few WebKit and CoreGraphics declarations it uses and the few AppKit ones GNUstep
# lacks (tests/login/mac_stub). It
# cannot show that the backend runs, only that it is well-formed Objective-C++ against the API as
# documented; no Mac is needed.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-mac-syntax
mkdir -p "$dir"
# GNUstep's headers include the Objective-C runtime's headers as <objc/...>. Debian builds GNUstep
# against GCC's runtime, whose headers sit beside GCC's own compiler headers; only a copy of the objc
# folder goes on Clang's path, not GCC's stddef.h and the like. One inline function there reads a
# member through `id`, which Clang's built-in `id` does not allow; the copy reads it through the
# struct the header itself declares.
gcc_objc=$(gcc -print-file-name=include)/objc
if [ ! -f "$gcc_objc/runtime.h" ]; then
  echo "check_mac_backend: no Objective-C runtime headers at $gcc_objc (libobjc-12-dev)" >&2
  exit 1
fi
rm -rf "$dir/runtime"
mkdir -p "$dir/runtime"
cp -r "$gcc_objc" "$dir/runtime/objc"
sed -i 's/return object->class_pointer;/return ((struct objc_object *)object)->class_pointer;/' \
  "$dir/runtime/objc/runtime.h"

# GNUstep's defines and header folders; its other flags are GCC's.
gnustep=()
for flag in $(gnustep-config --objc-flags); do
  case "$flag" in
    -D*) gnustep+=("$flag") ;;
    -I/*) [ -d "${flag#-I}" ] && gnustep+=("-isystem" "${flag#-I}") ;;
  esac
done

clang++-14 -x objective-c++ -std=c++20 -stdlib=libc++ -fsyntax-only \
  -fobjc-arc -fobjc-runtime=gnustep-2.0 -fblocks -fobjc-exceptions \
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Werror \
  -Wno-gnu-zero-variadic-macro-arguments \
  "${gnustep[@]}" \
  -isystem tests/login/mac_stub -isystem "$dir/runtime" -include tests/login/mac_stub/appkit_gaps.h \
  -I . -I pkg \
  login/mac/mac_platform.mm
echo "check_mac_backend: login/mac/mac_platform.mm compiles"
