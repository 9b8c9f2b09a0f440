#pragma once
// How a fuzz target names its entry point. A libFuzzer build (FUZZ=ON) makes
// every target a program of its own, entered through LLVMFuzzerTestOneInput.
// The corpus replay of the test suite is instead one program holding every
// target (TARVO_FUZZ_REPLAY): there each target's entry is a function of its
// own, registered under the target's name, and the replayer runs the one its
// command line names. One program links the core once instead of once per
// target, and its targets can share translation units.
//
//   TARVO_FUZZ_TARGET(zaltor_walk)     in fuzz/fuzz_zaltor_walk.cpp
//   {
//       ... data, size ...
//   }

#include <cstddef>
#include <cstdint>

#ifdef TARVO_FUZZ_REPLAY

namespace FuzzReplay {

using Entry = int (*)(const uint8_t* data, size_t size);

// Adds a target to the replayer's table; a second target of the same name
// ends the program, as two definitions of one entry point would not link.
bool registerTarget(const char* name, Entry entry);

} // namespace FuzzReplay

#define TARVO_FUZZ_TARGET(name)                                                                     \
    int fuzzTarget_##name(const uint8_t* data, size_t size);                                        \
    [[maybe_unused]] static const bool fuzzTargetRegistered_##name =                                \
        ::FuzzReplay::registerTarget(#name, &fuzzTarget_##name);                                    \
    int fuzzTarget_##name(const uint8_t* data, size_t size)

#else

#define TARVO_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)

#endif
