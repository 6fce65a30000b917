// One run of elevpack, from the command line to the exit status.
//
// The run owns everything that lives for the whole process (the records, both
// files and both row buffers) in one RunState and lends them to the stages in
// a fixed order: options and header files, opening the files, the region
// dialogue, the optional value scan, the TGA header, the conversion pass.
// Every failure writes its message to standard error and ends the run with
// status 1; a complete run ends with status 0.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/header_file.h"
#include "common/records.h"

struct RunStreams {
    std::FILE* in = stdin;    // the dialogue's answers
    std::FILE* out = stdout;  // size report and prompts
    std::FILE* err = stderr;  // banner, progress and errors
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct RunState {
    GridInfo grid;
    Region region;
    ScaleSettings settings;
    std::string input_name;
    std::string output_name;
    // Header files read, in order, and the files they were, so that the image
    // can never replace one of them.
    std::vector<std::string> header_names;
    std::vector<FileIdentity> header_files;
    FileIdentity input_file_identity;
    bool input_is_regular = false;
    std::int64_t input_size = 0;
    // Released in this order at the end of the run: image, grid, rows.
    std::unique_ptr<unsigned char[]> output_row;  // columns x 3 bytes
    std::unique_ptr<unsigned char[]> input_row;   // columns x 2 bytes
    FilePtr input;
    FilePtr output;
    RunStreams io;
};

// Interprets the options, reading each header file as it is named. False
// after an error whose message has been written.
bool parse_command_line(RunState& run, int argc, const char* const* argv);

// The whole run; returns the exit status.
int run_converter(int argc, const char* const* argv, RunStreams io = RunStreams{});
