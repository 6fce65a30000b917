#include "app/command_line.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "app/grid_input.h"
#include "app/header_file.h"
#include "app/run_messages.h"
#include "common/decimal.h"

namespace {

// GDAL's EHdr driver reads the grid's own header, NAME.hdr (or NAME.HDR),
// whatever -h says: another header is refused rather than silently not read.
bool is_header_gdal_reads(const char* path, const struct stat& opened, const char* grid_name,
                          const HeaderRefusal& layout, std::FILE* err) {
    std::string beside;
    for (const bool upper : {false, true}) {
        const std::string name = own_header_name(grid_name, upper);
        struct stat info;
        if (name == grid_name || stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (same_file(identity_of(info), identity_of(opened))) return true;
        if (beside.empty()) beside = name;
    }
    report(err, Message::header_layout_elsewhere, path, layout.keyword.c_str(), layout.value.c_str());
    if (beside.empty()) {
        report(err, Message::header_gdal_reads_none, grid_name, own_header_name(grid_name, false).c_str());
    } else {
        report(err, Message::header_gdal_reads, grid_name, beside.c_str(), beside.c_str());
    }
    return false;
}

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
    // A negative shape is reported first, as for any header.
    const bool through_gdal = !run.value_report && !findings.refusal.found && findings.gdal_layout.found;
    if (through_gdal && run.grid.rows >= 0 && run.grid.columns >= 0 &&
        !is_header_gdal_reads(path, opened, grid_name, findings.gdal_layout, run.io.err))
        return false;
    if (!report_header_findings(run.io.err, path, run.grid, findings, through_gdal)) return false;
    if (through_gdal) run.ehdr_header = path;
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

// -j N: a thread count, 0 for every processor the process may run on.
bool read_thread_count(const char* text, std::int32_t& threads, std::FILE* err) {
    std::int32_t value = 0;
    if (!parse_whole_number(text, value) || value < 0 || value > max_threads) {
        report(err, Message::threads_not_a_number);
        return false;
    }
    threads = value;
    return true;
}

// Option words: "-" alone names standard input.
bool is_option_word(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0';
}

// What reading an option in its turn needs: the run, and the grid's name for
// a header's messages.
struct OptionContext {
    RunState& run;
    const char* grid_name;
};

// The words after an option that are its own, and whether they made sense;
// false after an error whose message has been written.
using ReadArguments = bool (*)(OptionContext& context, const char* const* arguments);

// What is said when an option's arguments do not all stand before the file
// names: the count, or the option's own message (-h's header would be taken
// for the grid; -f lists its words).
enum class MissingArguments { counted, header, format };

// Options that act before the others are read, and only among the leading
// option words: -i changes where the options end, --help and --version
// answer at once.
enum class Leading { no, value_report, help, version };

struct Option {
    const char* word;
    int arguments;  // the words after it that are its own, whatever they look like
    MissingArguments missing;
    Leading leading;
    ReadArguments read;  // nullptr: nothing to read in its turn
    const MessageText<>* usage;  // its line in the usage, or nullptr for none
};

bool read_header_option(OptionContext& c, const char* const* a) {
    return read_header(c.run, a[0], c.grid_name);
}

bool read_normalize(OptionContext& c, const char* const*) {
    c.run.settings.scale = true;
    c.run.settings.normalize = true;
    return true;
}

bool read_scale(OptionContext& c, const char* const*) {
    c.run.settings.scale = true;
    c.run.settings.normalize = false;
    return true;
}

bool read_whole_grid(OptionContext& c, const char* const*) {
    c.run.region_request = RegionRequest{};
    c.run.region_request.choice = RegionChoice::whole_grid;
    return true;
}

bool read_rectangle_option(OptionContext& c, const char* const* a) {
    return read_rectangle(a, c.run.region_request, c.run.io.err);
}

bool read_window_option(OptionContext& c, const char* const* a) {
    return read_window(a, c.run.region_request, c.run.io.err);
}

bool read_value_range_option(OptionContext& c, const char* const* a) {
    return read_value_range(a, c.run.settings, c.run.io.err);
}

bool read_quiet(OptionContext& c, const char* const*) {
    c.run.quiet = true;
    return true;
}

// In any case, as the image names' extensions are.
bool read_format(OptionContext& c, const char* const* a) {
    std::string word = a[0];
    for (char& ch : word)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    c.run.format = format_by_word(word.c_str());
    if (c.run.format) return true;
    report(c.run.io.err, Message::format_not_known);
    return false;
}

bool read_sidecar(OptionContext& c, const char* const*) {
    c.run.sidecar = true;
    return true;
}

bool read_resample_option(OptionContext& c, const char* const* a) {
    return read_resample(a, c.run.resample, c.run.io.err);
}

bool read_tile_size_option(OptionContext& c, const char* const* a) {
    return read_tile_size(a[0], c.run.tile_size, c.run.io.err);
}

bool read_threads_option(OptionContext& c, const char* const* a) {
    return read_thread_count(a[0], c.run.threads, c.run.io.err);
}

bool read_trust_sources(OptionContext& c, const char* const*) {
    c.run.trust_sources = true;
    return true;
}

// Every option the tool knows, in the order of the usage lines. The parser,
// the look for -i, --help and --version, and the usage all walk this table,
// so an option's arguments are stepped over the same way everywhere.
constexpr MissingArguments counted = MissingArguments::counted;
constexpr Leading in_turn = Leading::no;
const Option options[] = {
    {"-h", 1, MissingArguments::header, in_turn, read_header_option, &Message::usage_header},
    {"-s", 0, counted, in_turn, read_scale, &Message::usage_scale},
    {"-n", 0, counted, in_turn, read_normalize, &Message::usage_normalize},
    {"-y", 0, counted, in_turn, read_whole_grid, &Message::usage_whole_grid},
    {"-c", 4, counted, in_turn, read_rectangle_option, &Message::usage_rectangle},
    {"-g", 4, counted, in_turn, read_window_option, &Message::usage_window},
    {"-m", 2, counted, in_turn, read_value_range_option, &Message::usage_value_range},
    {"-q", 0, counted, in_turn, read_quiet, &Message::usage_quiet},
    {"-f", 1, MissingArguments::format, in_turn, read_format, &Message::usage_format},
    {"-w", 0, counted, in_turn, read_sidecar, &Message::usage_sidecar},
    {"-i", 0, counted, Leading::value_report, nullptr, &Message::usage_value_report},
    {"-r", 2, counted, in_turn, read_resample_option, &Message::usage_resample},
    {"-t", 1, counted, in_turn, read_tile_size_option, &Message::usage_tiles},
    {"-j", 1, counted, in_turn, read_threads_option, &Message::usage_threads},
    {"--trust-sources", 0, counted, in_turn, read_trust_sources, &Message::usage_trust_sources},
    {"--help", 0, counted, Leading::help, nullptr, nullptr},
    {"--version", 0, counted, Leading::version, nullptr, nullptr},
};

const Option* find_option(const char* word) {
    for (const Option& option : options)
        if (std::strcmp(word, option.word) == 0) return &option;
    return nullptr;
}

// The leading option words, from the first argument to the first that is no
// option word, each option's arguments stepped over: whether -i is among
// them (the names that follow are then all grids), and the first of --help
// and --version.
struct LeadingOptions {
    bool value_report = false;
    Leading answer = Leading::no;
};

LeadingOptions scan_leading_options(int argc, const char* const* argv) {
    LeadingOptions found;
    for (int i = 1; i < argc && is_option_word(argv[i]); ++i) {
        const Option* option = find_option(argv[i]);
        if (!option) continue;
        if (option->leading == Leading::value_report) found.value_report = true;
        if ((option->leading == Leading::help || option->leading == Leading::version) && found.answer == Leading::no)
            found.answer = option->leading;
        i += option->arguments;
    }
    return found;
}

// An option met in its turn, or a word that is no option (option nullptr).
struct OptionWord {
    const Option* option;
    int at;
};

}  // namespace

bool report_header_findings(std::FILE* err, const char* path, const GridInfo& grid, const HeaderReport& findings,
                            bool gdal_reads_layout) {
    if (grid.rows < 0 || grid.columns < 0) {
        report(err, Message::header_negative_shape, path);
        return false;
    }
    // A layout that nothing reads (several bands) is the one to name; without
    // GDAL's reading, samples it reads are refused like it.
    const HeaderRefusal& refusal =
        findings.refusal.found || gdal_reads_layout ? findings.refusal : findings.gdal_layout;
    if (refusal.found) {
        if (refusal.byte_order) {
            report(err, Message::header_byte_order_refused, path, refusal.value.c_str());
        } else {
            report(err, Message::header_layout_refused, path, refusal.keyword.c_str(), refusal.value.c_str());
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

void print_usage(std::FILE* stream) {
    report(stream, Message::banner, ELEVPACK_VERSION);
    for (const Option& option : options)
        if (option.usage) report(stream, *option.usage);
}

int answer_help_or_version(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    const Leading answer = scan_leading_options(argc, argv).answer;
    if (answer == Leading::no) return -1;
    if (answer == Leading::help) {
        print_usage(out);
    } else {
        report(out, Message::version, ELEVPACK_VERSION);
    }
    // An answer that did not reach its reader is lost output like any other.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        report(err, Message::report_write_failed);
        return 1;
    }
    return 0;
}

bool parse_command_line(RunState& run, int argc, const char* const* argv) {
    // Options stand before the two file names, in any order, and are read in
    // command-line order, each taking the words after it that the table says
    // are its own (the argument of -h is the header's name, whatever it looks
    // like). A word that is no option where only options stand is ignored,
    // with a warning: the grid and the image are the last two names. With -i,
    // the options stand before at least one grid name and end at the first
    // argument that is not an option word; the last argument is a grid
    // whatever it looks like.
    run.value_report = scan_leading_options(argc, argv).value_report;
    const int last = run.value_report ? argc - 2 : argc - 3;
    run.first_grid = last + 1;
    std::FILE* err = run.io.err;

    // The words are checked whole before anything is read: an unknown option
    // (a slip such as -N for -n) would otherwise leave a run that does
    // something else than asked, so it stops the run before any header is
    // opened or any file made. -i, --help and --version count only among
    // the leading option words; after a word that is no option they are as
    // unknown as any other.
    std::vector<OptionWord> words;
    bool after_a_word = false;
    for (int i = 1; i <= last; ++i) {
        const char* arg = argv[i];
        if (run.value_report && !is_option_word(arg)) {
            run.first_grid = i;
            break;
        }
        const Option* option = find_option(arg);
        if (option && option->leading != Leading::no && after_a_word) option = nullptr;
        if (!option && is_option_word(arg)) {
            report(err, Message::unknown_option, arg);
            report(err, Message::options_listed);
            return false;
        }
        words.push_back(OptionWord{option, i});
        if (!option) {
            after_a_word = true;
            continue;
        }
        // Arguments that run into the file names are an error said in the
        // option's turn; none of the words left can be an option then.
        if (i + option->arguments > last) break;
        i += option->arguments;
    }

    // Only -f can make a name of a format elevpack does not write hold an
    // image of another one; without it such a name is refused before any
    // header is read.
    if (!run.value_report) {
        bool format_given = false;  // -f, whatever its word: that is checked in its turn
        for (const OptionWord& w : words) format_given = format_given || (w.option && w.option->read == read_format);
        const char* foreign = foreign_image_extension(argv[argc - 1]);
        if (!format_given && foreign) {
            report(err, Message::image_format_not_written, foreign);
            return false;
        }
    }

    OptionContext context{run, argv[run.value_report ? argc - 1 : argc - 2]};
    for (const OptionWord& w : words) {
        if (!w.option) {
            report(err, Message::word_ignored, argv[w.at]);
            continue;
        }
        const Option& option = *w.option;
        if (w.at + option.arguments > last) {
            switch (option.missing) {
            case MissingArguments::header:
                // Right before the two names, the header would be the grid
                // too and the grid name would become the image's: a name
                // forgotten. With -i, a header that is the last argument
                // leaves no grid.
                report(err, run.value_report ? Message::header_before_grids : Message::header_before_names,
                       argv[w.at + 1]);
                break;
            case MissingArguments::format:
                report(err, Message::format_not_known);
                break;
            case MissingArguments::counted:
                if (option.arguments == 1) {
                    report(err, Message::option_needs_argument, option.word);
                } else {
                    report(err, Message::option_needs_arguments, option.word, option.arguments);
                }
                break;
            }
            return false;
        }
        if (option.read && !option.read(context, argv + w.at + 1)) return false;
    }
    // -s or -n may come after -m, so this waits for the last option. The
    // value report scales nothing.
    if (run.settings.clamp && !run.settings.scale && !run.value_report) {
        report(err, Message::value_range_needs_scaling);
        return false;
    }
    return true;
}
