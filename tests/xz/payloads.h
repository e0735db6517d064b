// Deterministic test payloads of different kinds, and running the xz tool.
#pragma once

#include <string>

#include "tests/xz/test_support.h"

// "arm_code", "text", "random", "zeros", "mixed", "small", "empty".
bytes make_payload(const std::string& kind);
// Compresses data with `xz <options>`; the files go to the test work
// directory under name. False when xz failed.
bool xz_compress(const bytes& data, const std::string& options, const std::string& name, bytes* stream);
std::string work_directory();
