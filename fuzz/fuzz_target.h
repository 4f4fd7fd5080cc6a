// SPDX-License-Identifier: MIT
// The entry point every fuzz target defines, called by libFuzzer or by the
// replay driver (replay_main.cpp) with one input at a time.
#ifndef RODE_FUZZ_TARGET_H
#define RODE_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#endif
