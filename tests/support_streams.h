// A stdio stream that reads bytes held in memory, for the in-process tests and
// the fuzz targets.
#pragma once

#include <cstdio>
#include <string>

namespace testing_support {

// A read-only stream over its own copy of `bytes` (any length, empty and
// embedded zero bytes included), seekable like a file. Close it with
// std::fclose, which frees the copy.
std::FILE* memory_stream(const std::string& bytes);

}  // namespace testing_support
