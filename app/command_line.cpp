#include "app/command_line.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "app/header_file.h"
#include "app/run_messages.h"
#include "common/decimal.h"

void print_usage(std::FILE* err) {
    report(err, Message::banner, ELEVPACK_VERSION);
}

namespace {

bool read_header(RunState& run, const char* path, const char* grid_name) {
    struct stat opened;
    HeaderReport findings;
    switch (read_header_file(path, run.grid, findings, &opened)) {
    case HeaderStatus::open_failed:
        report(run.io.err, Message::header_open_failed, path);
        report(run.io.err, Message::reason, std::strerror(errno));
        return false;
    case HeaderStatus::read_failed:
        report(run.io.err, Message::header_read_failed, path);
        report(run.io.err, Message::reason, std::strerror(errno));
        return false;
    case HeaderStatus::too_long:
        report(run.io.err, Message::header_too_long, path);
        return false;
    case HeaderStatus::ok:
        break;
    }
    if (!report_header_findings(run.io.err, path, grid_name, run.grid, findings)) return false;
    if (findings.byte_order_stated) run.byte_order_stated = true;
    const HeaderGeoreference& found = findings.georeference;
    HeaderGeoreference& kept = run.placement;
    if (found.has_ulxmap) kept.has_ulxmap = true, kept.ulxmap = found.ulxmap;
    if (found.has_ulymap) kept.has_ulymap = true, kept.ulymap = found.ulymap;
    if (found.has_xdim) kept.has_xdim = true, kept.xdim = found.xdim;
    if (found.has_ydim) kept.has_ydim = true, kept.ydim = found.ydim;
    run.headers.push_back(HeaderRecord{path, identity_of(opened)});
    return true;
}

// An option's arguments follow it and must stand before the two file names
// (the last option argument is argv[last]).
bool has_arguments(const char* option, int count, int i, int last, std::FILE* err) {
    if (i + count <= last) return true;
    if (count == 1) {
        report(err, Message::option_needs_argument, option);
    } else {
        report(err, Message::option_needs_arguments, option, count);
    }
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

// WEST SOUTH EAST NORTH, in the grid's own coordinates.
bool read_window(const char* const* numbers, RegionRequest& request, std::FILE* err) {
    double edges[4];
    for (int k = 0; k < 4; ++k) {
        if (!parse_decimal_number(numbers[k], edges[k])) {
            report(err, Message::window_not_numbers);
            return false;
        }
    }
    if (!(edges[0] < edges[2] && edges[1] < edges[3])) {
        report(err, Message::window_not_numbers);
        return false;
    }
    request = RegionRequest{};
    request.choice = RegionChoice::window;
    request.window = GeoWindow{edges[0], edges[1], edges[2], edges[3]};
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

// Both sizes of -r, each a pixel count an image can have.
bool read_resample(const char* const* numbers, ResampleRequest& request, std::FILE* err) {
    std::int32_t width = 0, height = 0;
    if (!parse_whole_number(numbers[0], width) || !parse_whole_number(numbers[1], height) || width < 1 ||
        width > 65535 || height < 1 || height > 65535) {
        report(err, Message::resample_not_numbers);
        return false;
    }
    request.on = true;
    request.width = width;
    request.height = height;
    return true;
}

// A tile of one pixel would share all of itself with its neighbours.
bool read_tile_size(const char* text, std::int32_t& size, std::FILE* err) {
    std::int32_t value = 0;
    if (!parse_whole_number(text, value) || value < 2 || value > 65535) {
        report(err, Message::tile_size_not_a_number);
        return false;
    }
    size = value;
    return true;
}

// Option words: "-" alone names standard input.
bool is_option_word(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0';
}

// Where the options end when the names that follow are grids: -i among the
// leading option words, whose arguments (-h's, -f's and -t's one, -c's and
// -g's four, -m's and -r's two) are stepped over.
bool asks_value_report(int argc, const char* const* argv) {
    for (int i = 1; i < argc && is_option_word(argv[i]); ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-i") == 0) return true;
        if (std::strcmp(arg, "-h") == 0) i += 1;
        else if (std::strcmp(arg, "-c") == 0 || std::strcmp(arg, "-g") == 0) i += 4;
        else if (std::strcmp(arg, "-m") == 0) i += 2;
        else if (std::strcmp(arg, "-f") == 0) i += 1;
        else if (std::strcmp(arg, "-r") == 0) i += 2;
        else if (std::strcmp(arg, "-t") == 0) i += 1;
    }
    return false;
}

}  // namespace

bool report_header_findings(std::FILE* err, const char* path, const char* grid_name, const GridInfo& grid,
                            const HeaderReport& findings) {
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
            report(err, Message::layout_conversion, grid_name);
        }
        return false;
    }
    for (const HeaderWarning& w : findings.warnings) {
        switch (w.kind) {
        case HeaderWarningKind::not_read:
            report(err, Message::header_keyword_not_read, path, w.keyword.c_str());
            break;
        case HeaderWarningKind::not_read_split:
            report(err, Message::header_keyword_split, path, w.keyword.c_str());
            break;
        case HeaderWarningKind::not_read_after_nul:
            report(err, Message::header_keyword_after_nul, path, w.keyword.c_str());
            break;
        case HeaderWarningKind::set_to_zero:
            report(err, Message::header_keyword_set_to_zero, path, w.keyword.c_str(), w.text.c_str());
            break;
        }
    }
    if (findings.warnings_not_kept > 0)
        report(err, Message::header_warnings_not_shown, path, findings.warnings_not_kept);
    if (!findings.took_a_line) report(err, Message::header_sets_nothing, path, grid.rows, grid.columns);
    return true;
}

bool parse_command_line(RunState& run, int argc, const char* const* argv) {
    // Options stand before the two file names, in any order, and are read
    // in command-line order; anything unknown is ignored, with a warning when
    // it looks like an option (it begins with "-") or when it is a name
    // that would be taken for the grid or the image. The argument after "-h"
    // is still compared with the options in its turn, but it is the header's
    // name, never an unknown option; the arguments of -c, -m, -r and -t are
    // theirs alone. With -i, the options stand before at least one grid name and
    // end at the first argument that is not an option word; the last
    // argument is a grid whatever it looks like, and the argument of -h is
    // the header's alone.
    run.value_report = asks_value_report(argc, argv);
    const int last = run.value_report ? argc - 2 : argc - 3;
    run.first_grid = last + 1;
    std::FILE* err = run.io.err;
    const char* grid_name = argv[run.value_report ? argc - 1 : argc - 2];
    int header_name_at = 0;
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
            if (!read_header(run, argv[i + 1], grid_name)) return false;
            header_name_at = i + 1;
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
        } else if (std::strcmp(arg, "-g") == 0) {
            if (!has_arguments(arg, 4, i, last, err) || !read_window(argv + i + 1, run.region_request, err))
                return false;
            i += 4;
        } else if (std::strcmp(arg, "-m") == 0) {
            if (!has_arguments(arg, 2, i, last, err) || !read_value_range(argv + i + 1, run.settings, err))
                return false;
            i += 2;
        } else if (std::strcmp(arg, "-r") == 0) {
            if (!has_arguments(arg, 2, i, last, err) || !read_resample(argv + i + 1, run.resample, err))
                return false;
            i += 2;
        } else if (std::strcmp(arg, "-t") == 0) {
            if (!has_arguments(arg, 1, i, last, err) || !read_tile_size(argv[i + 1], run.tile_size, err))
                return false;
            i += 1;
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
        } else if (std::strcmp(arg, "--trust-sources") == 0) {
            run.trust_sources = true;
        } else if (run.value_report && std::strcmp(arg, "-i") == 0) {
            // Seen before the options were read. After a name it is no
            // option and gets the unknown option's warning.
        } else if (i == header_name_at) {
            // The header's name, read above.
        } else if (arg[0] == '-') {
            report(err, Message::unknown_option, arg);
        } else if (!run.value_report) {
            // A word that is no option stands where only options do: the
            // grid and the image are the last two names, whatever precedes.
            report(err, Message::word_ignored, arg);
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
