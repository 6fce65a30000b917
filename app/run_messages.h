// Every text a run writes, in one table: each failure, warning and progress
// line, the lines that explain an error, the banner and usage, the size report
// and the prompts of the dialogue, and the progress percentage drawn on a
// terminal. The stages decide what happened; this file alone decides the
// words.
//
// How the table is checked: each entry is a MessageText whose template
// arguments are the types of its placeholders, in order (text as const char*,
// %d as int, 64-bit counts, PRId64, as std::int64_t):
//
//     inline constexpr MessageText<const char*, int> name{MessageKind::error, "... %s ... %d\n"};
//
// - The entry is a constant, so its format is parsed while compiling: a
//   placeholder that does not match the listed types, one too many or one
//   too few, stops the build at that entry (format_does_not_fit_its_arguments).
// - report() takes exactly the listed arguments: a wrong count or a type
//   that does not fit (a number for a text, a pointer for a number, a 64-bit
//   count for an int, a std::string for a text) does not compile. Narrower
//   integers widen; nothing narrows.
// So adding a message is one line here, and every call of it is checked.
//
// Offers:
// - MessageKind: error (the run stops with status 1), detail (a line that
//   follows an error and says why, or what to do), warning, progress,
//   dialogue (the size report and prompts, flushed), usage, terminal (drawn
//   over and over on a terminal), table (the value report of -i, on
//   standard output);
// - MessageText and the table, namespace Message;
// - MessageSink: the error stream of a run and whether it is quiet; a quiet
//   run drops the progress lines and keeps everything else;
// - report: writes one text with its arguments.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <type_traits>

enum class MessageKind { error, detail, warning, progress, dialogue, usage, terminal, table };

namespace message_check {

enum class Placeholder { text, number, count, end };

template <typename T>
constexpr Placeholder placeholder_of() {
    static_assert(std::is_same<T, const char*>::value || std::is_same<T, int>::value ||
                      std::is_same<T, std::int64_t>::value,
                  "a message argument is const char*, int or std::int64_t");
    return std::is_same<T, const char*>::value ? Placeholder::text
           : std::is_same<T, int>::value       ? Placeholder::number
                                               : Placeholder::count;
}

// Not constexpr: reaching it while a table entry is built stops the build.
void format_does_not_fit_its_arguments();

// The placeholders of `format`, in order, against `expected` (ended by end):
// %s, %d (with an optional width) and %ld / %lld for std::int64_t; %% is a
// percent sign, allowed only in a text that has arguments (one without
// arguments is written as it stands).
constexpr bool format_fits(const char* format, const Placeholder* expected, bool has_arguments) {
    int next = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') {
            if (!has_arguments) return false;
            continue;
        }
        while (*p >= '0' && *p <= '9') ++p;
        int longs = 0;
        while (*p == 'l') ++longs, ++p;
        Placeholder found = Placeholder::end;
        if (*p == 's' && longs == 0) {
            found = Placeholder::text;
        } else if (*p == 'd' && longs == 0) {
            found = Placeholder::number;
        } else if (*p == 'd' && ((longs == 1 && sizeof(long) == 8) || (longs == 2 && sizeof(long long) == 8))) {
            found = Placeholder::count;
        }
        if (found == Placeholder::end || expected[next] != found) return false;
        ++next;
    }
    return expected[next] == Placeholder::end;
}

// Whether an argument of type Given may stand for a placeholder of type
// Param: the same kind of value, never narrowed.
template <typename Param, typename Given>
constexpr bool fits() {
    using G = std::decay_t<Given>;
    if (std::is_same<Param, const char*>::value) return std::is_same<G, const char*>::value || std::is_same<G, char*>::value;
    if (!std::is_integral<G>::value || std::is_same<G, bool>::value || std::is_same<G, char>::value) return false;
    return sizeof(G) < sizeof(Param) || (sizeof(G) == sizeof(Param) && std::is_signed<G>::value);
}

}  // namespace message_check

template <typename... Args>
struct MessageText {
    MessageKind kind;
    const char* format;
    constexpr MessageText(MessageKind k, const char* f) : kind(k), format(f) {
        constexpr message_check::Placeholder expected[] = {message_check::placeholder_of<Args>()...,
                                                           message_check::Placeholder::end};
        if (!message_check::format_fits(f, expected, sizeof...(Args) > 0))
            message_check::format_does_not_fit_its_arguments();
    }
};

// The table. Errors first, then the lines that explain them, the warnings,
// the progress lines, and the texts of the console.
namespace Message {

constexpr MessageKind error = MessageKind::error, detail = MessageKind::detail, warning = MessageKind::warning,
                      progress = MessageKind::progress, dialogue = MessageKind::dialogue, usage = MessageKind::usage,
                      terminal = MessageKind::terminal, table = MessageKind::table;
using Text = const char*;
using Count = std::int64_t;

// Errors.
inline constexpr MessageText<Text> header_open_failed{error, "Error opening header file %s\n"};
inline constexpr MessageText<Text> header_read_failed{error, "Error reading header file %s\n"};
inline constexpr MessageText<Text> header_too_long{error, "Error in header file %s: longer than 1 MiB; not a header\n"};
inline constexpr MessageText<Text> header_negative_shape{
    error, "Error in header file %s: negative number of rows or columns\n"};
inline constexpr MessageText<Text> header_before_names{
    error, "Error: -h %s must be followed by the grid file and the image file\n"};
inline constexpr MessageText<Text> header_before_grids{error,
                                                      "Error: -h %s must be followed by at least one grid file\n"};
inline constexpr MessageText<Text, Text> header_byte_order_refused{
    error, "Error in header file %s: byte order %s is not supported\n"};
inline constexpr MessageText<Text, Text, Text> header_layout_refused{error,
                                                                    "Error in header file %s: %s %s is not supported\n"};
inline constexpr MessageText<Text, Text, Text> header_layout_elsewhere{
    error, "Error in header file %s: %s %s is read through GDAL, which takes the header beside the grid\n"};
inline constexpr MessageText<Text, Text> header_ehdr_alone{
    error, "Error: %s is read through GDAL with the header beside it, %s, alone; give no other -h\n"};
inline constexpr MessageText<Text, int> option_needs_arguments{
    error, "Error: %s needs %d arguments before the grid and image file names\n"};
inline constexpr MessageText<Text> option_needs_argument{
    error, "Error: %s needs an argument before the grid and image file names\n"};
inline constexpr MessageText<> rectangle_not_numbers{error, "Error: -c needs four whole numbers\n"};
inline constexpr MessageText<> value_range_not_numbers{
    error, "Error: -m needs two whole numbers LOW <= HIGH in -32768..32767\n"};
inline constexpr MessageText<> value_range_needs_scaling{error, "Error: -m needs -s or -n\n"};
inline constexpr MessageText<> format_not_known{error, "Error: -f needs tga, png, r16 or r16be\n"};
inline constexpr MessageText<Text> unknown_option{error, "Error: unknown option %s\n"};
// An image named for a format elevpack does not write; the extension as
// the name has it.
inline constexpr MessageText<Text> image_format_not_written{
    error, "Error: elevpack does not write %s images; name the image .tga, .png, .r16 or .raw, or choose the format "
           "with -f\n"};
inline constexpr MessageText<> resample_not_numbers{error, "Error: -r needs two whole numbers from 1 to 65535\n"};
inline constexpr MessageText<> tile_size_not_a_number{error, "Error: -t needs a whole number from 2 to 65535\n"};
inline constexpr MessageText<> threads_not_a_number{error, "Error: -j needs a whole number from 0 to 1024\n"};
inline constexpr MessageText<int, int> grid_empty{
    error, "Error: the grid has %d rows and %d columns; there is nothing to convert\n"};
inline constexpr MessageText<Text> input_open_failed{error, "Error opening input file %s\n"};
// The kind comes with its article (raster_kind_name): "a TIFF", "an Esri
// ASCII grid".
inline constexpr MessageText<Text, Text> raster_without_gdal{
    error, "Error: input file %s is %s raster; this elevpack was built without GDAL\n"};
inline constexpr MessageText<Text, Text> raster_gdal_not_loaded{
    error, "Error: input file %s is %s raster, but GDAL could not be loaded\n"};
inline constexpr MessageText<Text, Text> raster_not_read{error, "Error: input file %s is %s raster that GDAL cannot read\n"};
// What a raster reads beside itself (a VRT's sources) is an input too.
inline constexpr MessageText<Text, Text> source_not_local{error, "Error: %s reads %s, which is not a local file\n"};
inline constexpr MessageText<Text, Text, Text> source_not_regular{
    error, "Error: %s reads %s, which is %s, not a regular file\n"};
inline constexpr MessageText<Text, Text> source_not_opened{error, "Error: %s reads %s, which cannot be opened\n"};
inline constexpr MessageText<Text> source_raw_band{
    error, "Error: %s has a raw band (VRTRawRasterBand), which reads any file's bytes as samples\n"};
inline constexpr MessageText<Text, Text> source_kind{error, "Error: %s is a VRT of a kind elevpack does not read (%s)\n"};
inline constexpr MessageText<Text> source_python{
    error, "Error: %s has a band of Python pixel functions, which elevpack never runs\n"};
inline constexpr MessageText<Text, Text> source_standard_input{
    error, "Error: %s reads %s, standard input, which elevpack keeps for its questions\n"};
inline constexpr MessageText<Text, Text, Text> source_companion{
    error, "Error: %s lies beside %s, which is %s; GDAL opens the files beside a raster\n"};
inline constexpr MessageText<Text, Text> source_nodata_resampled{
    error, "Error: %s is resampled by a VRT, and its no-data value %s lies beyond 2^53, where GDAL's resampling "
           "of whole-number samples never ends\n"};
inline constexpr MessageText<Text> input_netcdf_overrun{
    error, "Error: input file %s is a netCDF file whose header claims more than the file holds\n"};
inline constexpr MessageText<Text, Text> source_netcdf_overrun{
    error, "Error: %s reads %s, a netCDF file whose header claims more than the file holds\n"};
inline constexpr MessageText<Text> input_hdf5{
    error, "Error: input file %s is an HDF5 (netCDF-4) file, which can name other files and filters inside it\n"};
inline constexpr MessageText<Text, Text> source_hdf5{
    error, "Error: %s reads %s, an HDF5 (netCDF-4) file, which can name other files and filters inside it\n"};
inline constexpr MessageText<Text> sources_too_many{
    error, "Error: %s makes GDAL read its sources more than a million times, VRTs reading VRTs\n"};
inline constexpr MessageText<Text, Text, int> source_shrunk{
    error, "Error: %s shrinks %s more than %d times, which GDAL does by reading all of it at once\n"};
inline constexpr MessageText<Text, Text> source_overview_file{
    error, "Error: %s names an overview file of its own (%s), which elevpack does not open\n"};
inline constexpr MessageText<Text, Text> folder_unlisted{
    error, "Error: %s lies in %s, a folder that cannot be listed, where GDAL would open files by name unseen\n"};
inline constexpr MessageText<Text> sources_too_deep{error, "Error: %s nests VRTs more than 16 deep\n"};
inline constexpr MessageText<> trust_sources_hint{
    detail, "GDAL's virtual file systems, dataset strings and raw bands are read only with --trust-sources\n"};
inline constexpr MessageText<> trust_sources_reads_it{detail, "With --trust-sources, GDAL reads it as it would\n"};
inline constexpr MessageText<Text, int, int, Text, Count, Count> block_too_large{
    error, "Error: %s stores its samples in blocks of %d x %d %s cells (%" PRId64
           " bytes), more than the %" PRId64 " bytes elevpack reads at once\n"};
inline constexpr MessageText<Text> rewrite_in_tiles{detail, "Rewrite it in tiles: gdal_translate -co TILED=YES %s tiled.tif\n"};
inline constexpr MessageText<Text, Text, int, int, int, Count, Count> interleaved_block_too_large{
    error, "Error: %s stores its samples in blocks of %s cells of %d bands interleaved, %d x %d (%" PRId64
           " bytes), more than the %" PRId64 " bytes elevpack reads at once\n"};
inline constexpr MessageText<Text> rewrite_by_band{
    detail, "Rewrite it band by band, in tiles: gdal_translate -co TILED=YES -co INTERLEAVE=BAND %s tiled.tif\n"};
inline constexpr MessageText<Text, Text> complex_band{error, "Error: input file %s holds complex numbers (%s), not heights\n"};
inline constexpr MessageText<Text> window_not_north_up{
    error, "Error: -g needs a north-up grid; the geotransform of %s is rotated, flipped or not finite\n"};
inline constexpr MessageText<Text> header_with_raster{
    error, "Error: -h is for raw grids; %s is read with its own georeferencing\n"};
inline constexpr MessageText<> window_not_numbers{error, "Error: -g needs four numbers WEST < EAST and SOUTH < NORTH\n"};
inline constexpr MessageText<Text> window_needs_georeference{
    error, "Error: -g needs a georeferenced grid; %s has none\n"};
inline constexpr MessageText<Text> window_outside{error, "Error: the window of -g lies wholly outside %s\n"};
inline constexpr MessageText<Text> window_empty{error, "Error: the window of -g holds no whole cell of %s\n"};
// The kind with its article (file_kind_of): "a zip", "an xz".
inline constexpr MessageText<Text, Text> input_not_a_grid{error, "Error: input file %s is %s file, not a raw grid\n"};
inline constexpr MessageText<Text, Text> input_read_twice{
    error, "Error: input file %s cannot be read twice for %s; give the range with -m LOW HIGH\n"};
inline constexpr MessageText<Text, Text> output_is_an_input{error,
                                                           "Error: output file %s is the same file as input %s\n"};
inline constexpr MessageText<Text, Text, Text> output_is_a_source{error, "Error: output file %s is %s, which %s reads\n"};
inline constexpr MessageText<Text, Text> output_not_an_image{error, "Error: output file %s exists and is not %s\n"};
inline constexpr MessageText<Text> output_not_a_sidecar{error,
                                                       "Error: output file %s exists and is not an elevpack sidecar\n"};
inline constexpr MessageText<Text, Text> outputs_are_one_file{
    error, "Error: output files %s and %s lead to the same file\n"};
inline constexpr MessageText<Text> output_block_device{error, "Error: output file %s is a block device\n"};
inline constexpr MessageText<Text> output_open_failed{error, "Error opening output file %s\n"};
inline constexpr MessageText<Count, Count, int, int> too_many_tiles{
    error, "Error: %" PRId64 " x %" PRId64 " tiles of %d are more than one set may hold (%d)\n"};
inline constexpr MessageText<Count, Count, Count> tile_files_limit{
    error, "Error: %" PRId64 " tiles need %" PRId64 " open files, and the limit is %" PRId64 "\n"};
inline constexpr MessageText<Count> buffers_not_allocated{
    error, "Error: not enough memory for the read and write buffers (%" PRId64 " bytes)\n"};
inline constexpr MessageText<int> start_column_out_of_range{error,
                                                           "ERROR in start column range [ 1 <= start column <=%d]\n"};
inline constexpr MessageText<int> start_row_out_of_range{error, "ERROR in start row range [ 1 <= start row <= %d]\n"};
inline constexpr MessageText<int> end_column_out_of_range{
    error, "ERROR in end column range [ start column <= end column <= %d]\n"};
inline constexpr MessageText<int> end_row_out_of_range{error,
                                                      "ERROR in end row range [ start row <= end row <= %d]\n"};
inline constexpr MessageText<Count, Count, Text> image_too_large{
    error, "Error: image size %" PRId64 " x %" PRId64 " exceeds the %s limit of 65535 x 65535\n"};
inline constexpr MessageText<int, int, Count, Count> resample_too_wide{
    error, "Error: -r %d %d from %" PRId64 " x %" PRId64 " samples needs sums wider than 125 bits\n"};
inline constexpr MessageText<int, int> image_rows_not_allocated{
    error, "Error: not enough memory for the rows of a %d x %d image\n"};
inline constexpr MessageText<Text, Count, Count> input_too_short{
    error, "Error: input file %s is too short (%" PRId64 " bytes, %" PRId64 " needed)\n"};
inline constexpr MessageText<Text> input_read_failed{error, "Error reading input file %s\n"};
inline constexpr MessageText<Text> output_write_failed{error, "Error writing output file %s\n"};
inline constexpr MessageText<> report_write_failed{error, "Error writing standard output\n"};

// Lines that follow an error.
inline constexpr MessageText<Text> reason{detail, "Reason: %s\n"};
inline constexpr MessageText<> input_ended{detail, "Reason: the grid ends before the last selected sample\n"};
inline constexpr MessageText<Count, Count> space_needed{
    detail, "Space: the image needs %" PRId64 " bytes, and %" PRId64 " are free there\n"};
inline constexpr MessageText<> options_before_names{detail, "Options stand before the grid and image file names\n"};
inline constexpr MessageText<> options_listed{detail, "elevpack --help lists the options\n"};
inline constexpr MessageText<Text, Text, Text> header_gdal_reads{detail, "The header beside %s is %s; give -h %s\n"};
inline constexpr MessageText<Text, Text> header_gdal_reads_none{
    detail, "%s has no header beside it; GDAL reads the one at %s\n"};

// Warnings.
inline constexpr MessageText<Text, Text> header_keyword_not_read{
    warning, "Warning: header file %s: %s is not read; the keywords are NROWS, NCOLS and NODATA in capitals\n"};
inline constexpr MessageText<Text, Text> header_keyword_split{
    warning, "Warning: header file %s: %s is not read; it runs across the end of a 99-character piece, and each "
             "piece is read as a line of its own\n"};
inline constexpr MessageText<Text, Text> header_keyword_after_nul{
    warning, "Warning: header file %s: %s is not read; it stands after a NUL byte, past which no keyword is "
             "looked for\n"};
inline constexpr MessageText<Text, Text, Text> header_keyword_set_to_zero{
    warning, "Warning: header file %s: %s set to 0 by \"%s\"\n"};
inline constexpr MessageText<Text, Count> header_warnings_not_shown{
    warning, "Warning: header file %s: %" PRId64 " more warnings not shown\n"};
inline constexpr MessageText<Text, int, int> header_sets_nothing{
    warning, "Warning: header file %s sets nothing; the grid keeps its shape of %d rows and %d columns\n"};
inline constexpr MessageText<Text> word_ignored{
    warning, "Warning: %s is ignored; the last two names are the grid and the image\n"};
inline constexpr MessageText<Text, Text> header_beside_not_read{warning, "Warning: %s is not read; give it with -h %s\n"};
inline constexpr MessageText<Text> image_named_like_an_option{
    warning, "Warning: the image is named %s, like an option; options stand before the grid and image file names\n"};
inline constexpr MessageText<Text, Count, int, int, Count> input_size_mismatch{
    warning, "Warning: input file %s holds %" PRId64 " bytes, but %d rows of %d columns take %" PRId64 "\n"};
inline constexpr MessageText<Text> window_partly_outside{
    warning, "Warning: the window of -g reaches outside %s; the cells there are no data\n"};
inline constexpr MessageText<> nodata_area{warning, " Warning: Nodata area (probably sea) conversion!\n"};
inline constexpr MessageText<int, int> byte_order_suspect{
    warning, "Warning: the samples span %d..%d; if the grid is little-endian, say BYTEORDER I in its header\n"};
inline constexpr MessageText<> negative_samples_wrap{
    warning, "Warning: samples below 0 wrap to high levels with -s; -n keeps them in order\n"};
inline constexpr MessageText<Count, int, int> samples_clamped{
    warning, "Warning: %" PRId64 " samples outside %d..%d were clamped\n"};
inline constexpr MessageText<Text> no_sidecar_beside_stream{
    warning, "Warning: the image %s is a device or a stream; no sidecar is written beside it\n"};
inline constexpr MessageText<Count> killed_tile_set_files_removed{
    warning, "Warning: removed %" PRId64 " hidden files that a killed run of this tile set left\n"};
inline constexpr MessageText<int, int, int, int, int> tiles_padded{
    warning, "Warning: %d x %d pixels do not fill tiles of %d; the last ones are padded with no-data; -r %d %d fills "
             "them\n"};

// Progress.
inline constexpr MessageText<> scan_started{progress, "Starting scan ...\n"};
inline constexpr MessageText<int, int> value_range{progress, "Min value was %d, max value was %d \n"};
inline constexpr MessageText<int> coefficient{progress, "Scaling coefficent is %d \n"};
inline constexpr MessageText<Text, int, int> header_written{progress,
                                                            "Writing %s header with width = %d  and height = %d \n"};
inline constexpr MessageText<Count, Count, Text, int, int> tiles_written{
    progress, "Writing %" PRId64 " x %" PRId64 " %s tiles of %d x %d pixels\n"};
inline constexpr MessageText<> conversion_started{progress, "Starting conversion...\n"};
inline constexpr MessageText<> done{progress, "Done!\n"};

// The console: the banner and usage (on the error stream, or on standard
// output when asked for with --help, with the version), the dialogue (on the
// output stream), the terminal's progress.
inline constexpr MessageText<Text> banner{
    usage,
    "ELEVPACK v%s: reads binary .DEM file and converts it to 16-bit .TGA.\n"
    "Written by the elevpack developers (elevpack@example.org)\n"
    "Based on elevpack v0.90 by the elevpack developers\n"
    "\nUsage: elevpack [-h headerfile] [-n] [-s] dem_file tga_file\n\n"};
// One line an option, written after the banner in the order of the option
// table (app/command_line.cpp).
inline constexpr MessageText<> usage_header{usage, " -h headerfile specifies headerfile (.HDR) for .DEM file. \n"};
inline constexpr MessageText<> usage_scale{
    usage, " -s scale output (maximum data value is scaled to maximum .TGA value). \n"};
inline constexpr MessageText<> usage_normalize{
    usage, " -n scale and normalize output (minimum value is translated to level 1). \n"};
inline constexpr MessageText<> usage_whole_grid{usage, " -y convert the whole grid without asking. \n"};
inline constexpr MessageText<> usage_rectangle{
    usage, " -c x1 x2 y1 y2 convert columns x1..x2 and rows y1..y2 (from 1, inclusive) without asking. \n"};
inline constexpr MessageText<> usage_window{
    usage, " -g west south east north convert the cells of that window of a georeferenced grid without asking. \n"};
inline constexpr MessageText<> usage_value_range{
    usage, " -m low high with -s or -n, scale the range low..high without a scan (samples outside it are clamped). \n"};
inline constexpr MessageText<> usage_quiet{
    usage, " -q quiet: write only errors, warnings and the dialogue's questions. \n"};
inline constexpr MessageText<> usage_format{
    usage, " -f tga|png|r16|r16be image format (default: by the image's name, .png, .r16 or .raw, else tga). \n"};
inline constexpr MessageText<> usage_sidecar{usage, " -w also write the level mapping beside the image, as tga_file.json. \n"};
inline constexpr MessageText<> usage_value_report{
    usage, " -i report each grid's value range and write no image: elevpack -i [-h headerfile] dem_file... \n"};
inline constexpr MessageText<> usage_resample{
    usage, " -r width height resample the region to an image of width x height pixels. \n"};
inline constexpr MessageText<> usage_tiles{
    usage, " -t size cut the image into tiles of size x size pixels that share their edges. \n"};
inline constexpr MessageText<> usage_threads{
    usage, " -j threads use that many threads, 0 for every processor (default: up to 16). \n"};
inline constexpr MessageText<> usage_trust_sources{
    usage, " --trust-sources let a VRT read GDAL's virtual file systems, dataset strings and raw bands. \n"};
// --version, on standard output.
inline constexpr MessageText<Text> version{usage, "elevpack %s\n"};
inline constexpr MessageText<int, int> grid_size{dialogue, ".DEM file width = %d, height = %d\n"};
inline constexpr MessageText<> whole_grid_question{dialogue, "Do you want to all data (Y/n)? "};
inline constexpr MessageText<int> start_column_prompt{dialogue, "Enter start column x1   ( 1  <= x1 <= %d  ) :"};
inline constexpr MessageText<int> end_column_prompt{dialogue, "Enter end   column x2   ( x1 <= x2 <= %d  ) :"};
inline constexpr MessageText<int> start_row_prompt{dialogue, "Enter start row    y1   ( 1  <= y1 <= %d  ) :"};
inline constexpr MessageText<int> end_row_prompt{dialogue, "Enter end   row    y2   ( y1 <= y2 <= %d  ) :"};
inline constexpr MessageText<int> progress_percent{terminal, "\r%3d%%"};

// The table of -i on standard output, tab-separated: its head, the start of
// a row (the file's name), a grid's shape, its range or "-" for none, the
// counts; "all" has "-" for the shape.
inline constexpr MessageText<> value_table_head{
    table, "file\tcolumns\trows\tbyte_order\tnodata\tmin\tmax\tvalid\tnodata_samples\n"};
inline constexpr MessageText<Text> value_table_file{table, "%s\t"};
inline constexpr MessageText<int, int, Text, int> value_table_shape{table, "%d\t%d\t%s\t%d\t"};
inline constexpr MessageText<> value_table_no_shape{table, "-\t-\t-\t-\t"};
inline constexpr MessageText<int, int, Text, Text> value_table_raster_shape{table, "%d\t%d\t%s\t%s\t"};
inline constexpr MessageText<int, int> value_table_range{table, "%d\t%d\t"};
inline constexpr MessageText<> value_table_no_range{table, "-\t-\t"};
inline constexpr MessageText<Count, Count> value_table_counts{table, "%" PRId64 "\t%" PRId64 "\n"};
inline constexpr MessageText<> progress_erased{terminal, "\r    \r"};

}  // namespace Message

struct MessageSink {
    std::FILE* err = stderr;
    bool quiet = false;
    MessageSink(std::FILE* stream, bool quiet_run = false) : err(stream), quiet(quiet_run) {}
};

// Writes `text` with `given`, which must be exactly its arguments. A quiet
// sink drops progress lines; dialogue and terminal texts are flushed.
template <typename... Args, typename... Given>
void report(const MessageSink& sink, const MessageText<Args...>& text, const Given&... given) {
    static_assert(sizeof...(Args) == sizeof...(Given), "wrong number of arguments for this message");
    static_assert((message_check::fits<Args, Given>() && ... && true), "an argument does not fit this message");
    if (sink.quiet && text.kind == MessageKind::progress) return;
    if constexpr (sizeof...(Args) == 0) {
        std::fputs(text.format, sink.err);
    } else {
        std::fprintf(sink.err, text.format, static_cast<Args>(given)...);
    }
    if (text.kind == MessageKind::dialogue || text.kind == MessageKind::terminal) std::fflush(sink.err);
}
