#!/usr/bin/env bash
# Configures and builds into build/ (the binary is build/qkserv). Extra arguments
# go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja "$@" >/dev/null
cmake --build build
