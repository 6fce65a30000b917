#include "app/command_line.h"

#include <cstring>
#include <sys/stat.h>

#include "app/header_file.h"
#include "app/run_messages.h"
#include "common/decimal.h"

void print_usage(std::FILE* err) {
    std::fprintf(err, "ELEVPACK v" ELEVPACK_VERSION ": reads binary .DEM file and converts it to 16-bit .TGA.\n");
    std::fprintf(err, "Written by the elevpack developers (elevpack@example.org)\n");
    std::fprintf(err, "Based on elevpack v0.90 by the elevpack developers\n");
    std::fprintf(err, "\nUsage: elevpack [-h headerfile] [-n] [-s] dem_file tga_file\n\n");
    std::fprintf(err, " -h headerfile specifies headerfile (.HDR) for .DEM file. \n");
    std::fprintf(err, " -s scale output (maximum data value is scaled to maximum .TGA value). \n");
    std::fprintf(err, " -n scale and normalize output (minimum value is translated to level 1). \n");
    std::fprintf(err, " -y convert the whole grid without asking. \n");
    std::fprintf(err, " -c x1 x2 y1 y2 convert columns x1..x2 and rows y1..y2 (from 1, inclusive) without asking. \n");
    std::fprintf(err, " -m low high with -s or -n, scale the range low..high without a scan (samples outside it are "
                      "clamped). \n");
    std::fprintf(err, " -q quiet: write only errors, warnings and the dialogue's questions. \n");
    std::fprintf(err, " -f tga|png|r16|r16be image format (default: by the image's name, .png, .r16 or .raw, "
                      "else tga). \n");
    std::fprintf(err, " -w also write the level mapping beside the image, as tga_file.json. \n");
    std::fprintf(err, " -i report each grid's value range and write no image: elevpack -i [-h headerfile] dem_file... \n");
}

namespace {

bool read_header(RunState& run, const char* path) {
    struct stat opened;
    HeaderReport findings;
    switch (read_header_file(path, run.grid, findings, &opened)) {
    case HeaderStatus::open_failed:
        report(run.io.err, Message::header_open_failed, path);
        return false;
    case HeaderStatus::read_failed:
        report(run.io.err, Message::header_read_failed, path);
        return false;
    case HeaderStatus::ok:
        break;
    }
    if (!report_header_findings(run.io.err, path, run.grid, findings)) return false;
    run.headers.push_back(HeaderRecord{path, identity_of(opened)});
    return true;
}

// An option's arguments follow it and must stand before the two file names
// (the last option argument is argv[last]).
bool has_arguments(const char* option, int count, int i, int last, std::FILE* err) {
    if (i + count <= last) return true;
    report(err, Message::option_needs_arguments, option, count);
    return false;
}

bool read_rectangle(const char* const* numbers, RegionRequest& request, std::FILE* err) {
    std::int32_t bounds[4];
    for (int k = 0; k < 4; ++k) {
        if (!parse_whole_number(numbers[k], bounds[k])) {
            report(err, Message::rectangle_not_numbers);
            return false;
        }
    }
    request.choice = RegionChoice::rectangle;
    request.x1 = bounds[0];
    request.x2 = bounds[1];
    request.y1 = bounds[2];
    request.y2 = bounds[3];
    return true;
}

// The range stands for what the scan would have found, so both ends must be
// sample values.
bool read_value_range(const char* const* numbers, ScaleSettings& settings, std::FILE* err) {
    std::int32_t low = 0, high = 0;
    if (!parse_whole_number(numbers[0], low) || !parse_whole_number(numbers[1], high) || low < -32768 ||
        high > 32767 || low > high) {
        report(err, Message::value_range_not_numbers);
        return false;
    }
    settings.clamp = true;
    settings.clamp_low = low;
    settings.clamp_high = high;
    return true;
}

// Option words: "-" alone names standard input.
bool is_option_word(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0';
}

// Where the options end when the names that follow are grids: -i among the
// leading option words, whose arguments (-h's and -f's one, -c's four, -m's two) are
// stepped over.
bool asks_value_report(int argc, const char* const* argv) {
    for (int i = 1; i < argc && is_option_word(argv[i]); ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-i") == 0) return true;
        if (std::strcmp(arg, "-h") == 0) i += 1;
        else if (std::strcmp(arg, "-c") == 0) i += 4;
        else if (std::strcmp(arg, "-m") == 0) i += 2;
        else if (std::strcmp(arg, "-f") == 0) i += 1;
    }
    return false;
}

}  // namespace

bool report_header_findings(std::FILE* err, const char* path, const GridInfo& grid, const HeaderReport& findings) {
    if (grid.rows < 0 || grid.columns < 0) {
        report(err, Message::header_negative_shape, path);
        return false;
    }
    const HeaderRefusal& refusal = findings.refusal;
    if (refusal.found) {
        if (refusal.byte_order) {
            report(err, Message::header_byte_order_refused, path, refusal.value.c_str());
        } else {
            report(err, Message::header_layout_refused, path, refusal.keyword.c_str(), refusal.value.c_str());
        }
        return false;
    }
    for (const HeaderWarning& w : findings.warnings) {
        if (w.kind == HeaderWarningKind::not_read) {
            report(err, Message::header_keyword_not_read, path, w.keyword.c_str());
        } else {
            report(err, Message::header_keyword_set_to_zero, path, w.keyword.c_str(), w.text.c_str());
        }
    }
    if (findings.warnings_not_kept > 0)
        report(err, Message::header_warnings_not_shown, path, findings.warnings_not_kept);
    return true;
}

bool parse_command_line(RunState& run, int argc, const char* const* argv) {
    // Options stand before the two file names, in any order, and are read
    // in command-line order; anything unknown is ignored. The argument after
    // "-h" is still compared with the options in its turn, while the
    // arguments of -c and -m are theirs alone.
    // With -i, the options stand before at least one grid name, and end at
    // the first argument that is not an option word; the last argument is a
    // grid whatever it looks like.
    run.value_report = asks_value_report(argc, argv);
    const int last = run.value_report ? argc - 2 : argc - 3;
    run.first_grid = last + 1;
    std::FILE* err = run.io.err;
    for (int i = 1; i <= last; ++i) {
        const char* arg = argv[i];
        if (run.value_report && !is_option_word(arg)) {
            run.first_grid = i;
            break;
        }
        if (std::strcmp(arg, "-h") == 0) {
            // Right before the two names, the header would be the grid too
            // and the grid name would become the image's: a name forgotten.
            // With -i, a header that is the last argument leaves no grid.
            if (run.value_report ? i + 1 == argc - 1 : i + 1 == argc - 2) {
                report(run.io.err, run.value_report ? Message::header_before_grids : Message::header_before_names,
                       argv[i + 1]);
                return false;
            }
            if (!read_header(run, argv[i + 1])) return false;
            // Among grids, the header's name is not one of them.
            if (run.value_report) ++i;
        } else if (std::strcmp(arg, "-n") == 0) {
            run.settings.scale = true;
            run.settings.normalize = true;
        } else if (std::strcmp(arg, "-s") == 0) {
            run.settings.scale = true;
            run.settings.normalize = false;
        } else if (std::strcmp(arg, "-y") == 0) {
            run.region_request = RegionRequest{};
            run.region_request.choice = RegionChoice::whole_grid;
        } else if (std::strcmp(arg, "-c") == 0) {
            if (!has_arguments(arg, 4, i, last, err) || !read_rectangle(argv + i + 1, run.region_request, err))
                return false;
            i += 4;
        } else if (std::strcmp(arg, "-m") == 0) {
            if (!has_arguments(arg, 2, i, last, err) || !read_value_range(argv + i + 1, run.settings, err))
                return false;
            i += 2;
        } else if (std::strcmp(arg, "-q") == 0) {
            run.quiet = true;
        } else if (std::strcmp(arg, "-f") == 0) {
            run.format = i + 1 <= last ? format_by_word(argv[i + 1]) : nullptr;
            if (!run.format) {
                report(err, Message::format_not_known);
                return false;
            }
            i += 1;
        } else if (std::strcmp(arg, "-w") == 0) {
            run.sidecar = true;
        }
    }
    // -s or -n may come after -m, so this waits for the last option. The
    // value report scales nothing.
    if (run.settings.clamp && !run.settings.scale && !run.value_report) {
        report(err, Message::value_range_needs_scaling);
        return false;
    }
    return true;
}
