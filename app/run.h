// One run of elevpack, from the command line to the exit status.
//
// Offers:
// - RunStreams: the three console streams a run talks to (tests and the
//   in-process fuzzer give their own);
// - run_converter: the whole run; 0 after a complete image, 1 after any
//   error, whose message has then been written to the error stream.
#pragma once

#include <cstdio>

struct RunStreams {
    std::FILE* in = stdin;    // the dialogue's answers
    std::FILE* out = stdout;  // size report and prompts
    std::FILE* err = stderr;  // banner, progress and errors
};

int run_converter(int argc, const char* const* argv, RunStreams io = RunStreams{});
