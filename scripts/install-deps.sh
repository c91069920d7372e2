#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, in one apt-get call.
set -euo pipefail

packages=(
  # toolchains and build
  build-essential cmake ninja-build pkg-config g++ clang-14 libclang-rt-14-dev lld-14
  # libraries
  libfmt-dev libexpected-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libprotobuf-dev protobuf-compiler libcpp-httplib-dev
  # the command-line client: argument parsing, the QR code's matrix, its PNG file
  libcli11-dev libqrencode-dev libpng-dev
  # sign-in helper on Linux
  libwebkit2gtk-4.1-dev libgtk-3-dev
  # the Mac's toolchain as far as it can be checked here: libc++ for the syntax pass, GNUstep's AppKit
  # and GCC's Objective-C runtime headers for the macOS backend's syntax check
  libc++-14-dev libc++abi-14-dev libgnustep-gui-dev libgnustep-base-dev gnustep-make libobjc-12-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xdotool x11-utils x11-apps imagemagick valgrind
  # the command-line client's tests: QR codes read back, a real terminal
  zbar-tools tmux
  # the system's file-extension registry (/etc/mime.types) that attachment types fall back on
  media-types
  # tools the scripts use
  git ca-certificates python3
  # the house style and the static checks (scripts/lint.sh)
  clang-format-14 clang-tidy-14
  # the line protocol's schema, checked against every event of the end-to-end tests
  python3-jsonschema
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}"
