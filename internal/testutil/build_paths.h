// Where this build's test inputs live: the built `vorn`, the fake outside
// programs and the Mac app's golden files. The values are defined in one
// source file the build generates, so the folder a clone sits in reaches
// that one small object and no other: every other test object compiles the
// same in any clone, and the compiler cache serves it.
#pragma once

namespace vorn::testutil {

// The built `vorn` executable.
extern const char* const kVornBinary;
// tests/fakes: the fake gh, claude, codex, ssh, ... that tests put on PATH.
extern const char* const kFakesDir;
// internal/runner/macapp/testdata: the app bundle's golden files.
extern const char* const kMacappTestdata;

}  // namespace vorn::testutil
