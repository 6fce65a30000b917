#include "app/command_line.h"

#include <cstring>
#include <sys/stat.h>

#include "app/header_file.h"
#include "app/run_messages.h"

void print_usage(std::FILE* err) {
    std::fprintf(err, "ELEVPACK v" ELEVPACK_VERSION ": reads binary .DEM file and converts it to 16-bit .TGA.\n");
    std::fprintf(err, "Written by the elevpack developers (elevpack@example.org)\n");
    std::fprintf(err, "Based on elevpack v0.90 by the elevpack developers\n");
    std::fprintf(err, "\nUsage: elevpack [-h headerfile] [-n] [-s] dem_file tga_file\n\n");
    std::fprintf(err, " -h headerfile specifies headerfile (.HDR) for .DEM file. \n");
    std::fprintf(err, " -s scale output (maximum data value is scaled to maximum .TGA value). \n");
    std::fprintf(err, " -n scale and normalize output (minimum value is translated to level 1). \n");
}

namespace {

bool read_header(RunState& run, const char* path) {
    struct stat opened;
    switch (read_header_file(path, run.grid, &opened)) {
    case HeaderStatus::open_failed:
        report(run.io.err, Message::header_open_failed, path);
        return false;
    case HeaderStatus::read_failed:
        report(run.io.err, Message::header_read_failed, path);
        return false;
    case HeaderStatus::ok:
        break;
    }
    // Row buffers cannot be sized from a negative shape.
    if (run.grid.rows < 0 || run.grid.columns < 0) {
        report(run.io.err, Message::header_negative_shape, path);
        return false;
    }
    run.headers.push_back(HeaderRecord{path, identity_of(opened)});
    return true;
}

}  // namespace

bool parse_command_line(RunState& run, int argc, const char* const* argv) {
    // Options stand before the two file names; anything unknown is ignored.
    // The argument after "-h" is still compared with the options in its turn.
    for (int i = 1; i <= argc - 3; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0) {
            if (!read_header(run, argv[i + 1])) return false;
        } else if (std::strcmp(arg, "-n") == 0) {
            run.settings.scale = true;
            run.settings.normalize = true;
        } else if (std::strcmp(arg, "-s") == 0) {
            run.settings.scale = true;
            run.settings.normalize = false;
        }
    }
    return true;
}
