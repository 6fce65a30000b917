// Every message a run writes to standard error, in one table: each failure,
// warning and progress line has a code, and the code decides the fixed text.
// The stages decide what happened; this file alone decides the words.
//
// Offers:
// - Message: the codes;
// - MessageKind / message_kind: whether a code is an error (the run stops
//   with status 1), a warning or a progress line;
// - message_format: its printf format;
// - report: writes one message with its arguments (the types the format
//   names: text as const char*, %d as int, 64-bit counts as std::int64_t);
// - print_value_table_head / print_value_table_row: the table of -i on
//   standard output;
// - MessageSink: the error stream of a run and whether it is quiet; a quiet
//   run drops the progress lines and keeps the errors and warnings.
#pragma once

#include <cstdint>
#include <cstdio>

enum class Message {
    // Errors.
    header_open_failed,
    header_read_failed,
    header_negative_shape,
    header_before_names,
    header_before_grids,
    header_byte_order_refused,
    header_layout_refused,
    option_needs_arguments,
    rectangle_not_numbers,
    value_range_not_numbers,
    value_range_needs_scaling,
    format_not_known,
    input_open_failed,
    output_is_an_input,
    output_not_an_image,
    output_not_a_sidecar,
    output_open_failed,
    rows_not_allocated,
    start_column_out_of_range,
    start_row_out_of_range,
    end_column_out_of_range,
    end_row_out_of_range,
    image_too_large,
    input_too_short,
    input_read_failed,
    output_write_failed,
    report_write_failed,
    // Warnings.
    header_keyword_not_read,
    header_keyword_set_to_zero,
    header_warnings_not_shown,
    input_size_mismatch,
    nodata_area,
    negative_samples_wrap,
    samples_clamped,
    // Progress.
    scan_started,
    value_range,
    coefficient,
    header_written,
    conversion_started,
    done,
};

enum class MessageKind { error, warning, progress };

MessageKind message_kind(Message message);
const char* message_format(Message message);

void report(std::FILE* err, Message message, ...);

struct MessageSink {
    std::FILE* err = stderr;
    bool quiet = false;
};

void report(const MessageSink& sink, Message message, ...);

// One row of -i's table: a grid, or the line "all" (shape fields empty).
struct ValueTableRow {
    const char* file = "";
    bool has_shape = true;                 // false for "all"
    std::int32_t columns = 0, rows = 0, nodata = 0;
    bool little_endian = false;
    bool has_range = false;                // false when no sample was valid
    std::int32_t min_value = 0, max_value = 0;
    std::int64_t valid_samples = 0, nodata_samples = 0;
};

void print_value_table_head(std::FILE* out);
void print_value_table_row(std::FILE* out, const ValueTableRow& row);
