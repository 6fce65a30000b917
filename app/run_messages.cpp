#include "app/run_messages.h"

#include <cinttypes>
#include <cstdarg>

namespace {

struct MessageText {
    Message message;
    MessageKind kind;
    const char* format;
};

// In the order of the codes; message_text checks that each row sits at its
// code's place.
constexpr MessageText texts[] = {
    {Message::header_open_failed, MessageKind::error, "Error opening header file %s\n"},
    {Message::header_read_failed, MessageKind::error, "Error reading header file %s\n"},
    {Message::header_negative_shape, MessageKind::error,
     "Error in header file %s: negative number of rows or columns\n"},
    {Message::header_before_names, MessageKind::error,
     "Error: -h %s must be followed by the grid file and the image file\n"},
    {Message::header_before_grids, MessageKind::error, "Error: -h %s must be followed by at least one grid file\n"},
    {Message::header_byte_order_refused, MessageKind::error,
     "Error in header file %s: byte order %s is not supported\n"},
    {Message::header_layout_refused, MessageKind::error, "Error in header file %s: %s %s is not supported\n"},
    {Message::option_needs_arguments, MessageKind::error,
     "Error: %s needs %d arguments before the grid and image file names\n"},
    {Message::rectangle_not_numbers, MessageKind::error, "Error: -c needs four whole numbers\n"},
    {Message::value_range_not_numbers, MessageKind::error,
     "Error: -m needs two whole numbers LOW <= HIGH in -32768..32767\n"},
    {Message::value_range_needs_scaling, MessageKind::error, "Error: -m needs -s or -n\n"},
    {Message::format_not_known, MessageKind::error, "Error: -f needs tga, png, r16 or r16be\n"},
    {Message::input_open_failed, MessageKind::error, "Error opening input file %s\n"},
    {Message::output_is_an_input, MessageKind::error, "Error: output file %s is the same file as input %s\n"},
    {Message::output_not_an_image, MessageKind::error, "Error: output file %s exists and is not %s\n"},
    {Message::output_not_a_sidecar, MessageKind::error,
     "Error: output file %s exists and is not an elevpack sidecar\n"},
    {Message::output_open_failed, MessageKind::error, "Error opening output file %s\n"},
    {Message::rows_not_allocated, MessageKind::error, "Error: not enough memory for rows of %d columns\n"},
    {Message::start_column_out_of_range, MessageKind::error,
     "ERROR in start column range [ 1 <= start column <=%d]\n"},
    {Message::start_row_out_of_range, MessageKind::error, "ERROR in start row range [ 1 <= start row <= %d]\n"},
    {Message::end_column_out_of_range, MessageKind::error,
     "ERROR in end column range [ start column <= end column <= %d]\n"},
    {Message::end_row_out_of_range, MessageKind::error,
     "ERROR in end row range [ start row <= end row <= %d]\n"},
    {Message::image_too_large, MessageKind::error,
     "Error: image size %" PRId64 " x %" PRId64 " exceeds the %s limit of 65535 x 65535\n"},
    {Message::input_too_short, MessageKind::error,
     "Error: input file %s is too short (%" PRId64 " bytes, %" PRId64 " needed)\n"},
    {Message::input_read_failed, MessageKind::error, "Error reading input file %s\n"},
    {Message::output_write_failed, MessageKind::error, "Error writing output file %s\n"},
    {Message::report_write_failed, MessageKind::error, "Error writing standard output\n"},
    {Message::header_keyword_not_read, MessageKind::warning,
     "Warning: header file %s: %s is not read; the keywords are NROWS, NCOLS and NODATA in capitals\n"},
    {Message::header_keyword_set_to_zero, MessageKind::warning, "Warning: header file %s: %s set to 0 by \"%s\"\n"},
    {Message::header_warnings_not_shown, MessageKind::warning,
     "Warning: header file %s: %" PRId64 " more warnings not shown\n"},
    {Message::input_size_mismatch, MessageKind::warning,
     "Warning: input file %s holds %" PRId64 " bytes, but %d rows of %d columns take %" PRId64 "\n"},
    {Message::nodata_area, MessageKind::warning, " Warning: Nodata area (probably sea) conversion!\n"},
    {Message::negative_samples_wrap, MessageKind::warning,
     "Warning: samples below 0 wrap to high levels with -s; -n keeps them in order\n"},
    {Message::samples_clamped, MessageKind::warning,
     "Warning: %" PRId64 " samples outside %d..%d were clamped\n"},
    {Message::scan_started, MessageKind::progress, "Starting scan ...\n"},
    {Message::value_range, MessageKind::progress, "Min value was %d, max value was %d \n"},
    {Message::coefficient, MessageKind::progress, "Scaling coefficent is %d \n"},
    {Message::header_written, MessageKind::progress, "Writing %s header with width = %d  and height = %d \n"},
    {Message::conversion_started, MessageKind::progress, "Starting conversion...\n"},
    {Message::done, MessageKind::progress, "Done!\n"},
};

constexpr bool table_in_code_order() {
    for (std::size_t i = 0; i < sizeof texts / sizeof *texts; ++i)
        if (static_cast<std::size_t>(texts[i].message) != i) return false;
    return sizeof texts / sizeof *texts == static_cast<std::size_t>(Message::done) + 1;
}
static_assert(table_in_code_order(), "one row per message, in the order of the codes");

const MessageText& message_text(Message message) {
    return texts[static_cast<std::size_t>(message)];
}

}  // namespace

MessageKind message_kind(Message message) {
    return message_text(message).kind;
}

const char* message_format(Message message) {
    return message_text(message).format;
}

void report(std::FILE* err, Message message, ...) {
    std::va_list args;
    va_start(args, message);
    std::vfprintf(err, message_format(message), args);
    va_end(args);
}

void report(const MessageSink& sink, Message message, ...) {
    if (sink.quiet && message_kind(message) == MessageKind::progress) return;
    std::va_list args;
    va_start(args, message);
    std::vfprintf(sink.err, message_format(message), args);
    va_end(args);
}

// Tab-separated, one line per grid; "-" stands for a field that has no value
// (the shape of "all", the range of a grid without a valid sample).
void print_value_table_head(std::FILE* out) {
    std::fputs("file\tcolumns\trows\tbyte_order\tnodata\tmin\tmax\tvalid\tnodata_samples\n", out);
}

void print_value_table_row(std::FILE* out, const ValueTableRow& row) {
    std::fprintf(out, "%s\t", row.file);
    if (row.has_shape) {
        std::fprintf(out, "%d\t%d\t%s\t%d\t", int{row.columns}, int{row.rows},
                     row.little_endian ? "little-endian" : "big-endian", int{row.nodata});
    } else {
        std::fputs("-\t-\t-\t-\t", out);
    }
    if (row.has_range) {
        std::fprintf(out, "%d\t%d\t", int{row.min_value}, int{row.max_value});
    } else {
        std::fputs("-\t-\t", out);
    }
    std::fprintf(out, "%" PRId64 "\t%" PRId64 "\n", row.valid_samples, row.nodata_samples);
}
