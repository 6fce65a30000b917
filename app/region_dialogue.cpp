#include "app/region_dialogue.h"

#include "app/run_messages.h"
#include "common/decimal.h"

bool read_decimal(std::FILE* in, std::int32_t& value) {
    int c = std::getc(in);
    while (c != EOF && is_c_space(c)) c = std::getc(in);
    DecimalAccumulator acc;
    if (c == '+' || c == '-') {
        // Like scanf, a sign without digits is consumed all the same.
        acc.negative = c == '-';
        c = std::getc(in);
    }
    while (c != EOF && is_decimal_digit(c)) {
        add_decimal_digit(acc, c);
        c = std::getc(in);
    }
    if (c != EOF) std::ungetc(c, in);
    if (!acc.any_digit) return false;
    value = clamped_value(acc);
    return true;
}

namespace {

std::int32_t prompt_number(std::FILE* in, std::FILE* out, const MessageText<int>& prompt, std::int32_t limit) {
    report(out, prompt, limit);
    std::int32_t value = 0;
    read_decimal(in, value);
    // The character after the number is read (it ends the number); a CR
    // there is read with the LF after it, so that a CR LF line end leaves
    // nothing behind. Any other character after a CR is read and kept for
    // the next prompt.
    const int c = std::getc(in);
    if (c == '\r') {
        const int next = std::getc(in);
        if (next != '\n' && next != EOF) std::ungetc(next, in);
    } else if (c != EOF) {
        std::ungetc(c, in);
    }
    return value;
}

}  // namespace

RegionCheck check_rectangle(const GridInfo& grid, std::int32_t x1, std::int32_t x2, std::int32_t y1,
                            std::int32_t y2, Region& region) {
    if (x1 < 1 || x1 > grid.columns) return RegionCheck::start_column;
    if (y1 < 1 || y1 > grid.rows) return RegionCheck::start_row;
    if (x2 < x1 || x2 > grid.columns) return RegionCheck::end_column;
    if (y2 < y1 || y2 > grid.rows) return RegionCheck::end_row;
    // x1, y1 >= 1 here, so subtracting 1 cannot overflow.
    region = Region{x1 - 1, x2, y1 - 1, y2};
    return RegionCheck::ok;
}

void report_grid_size(const GridInfo& grid, std::FILE* out) {
    report(out, Message::grid_size, grid.columns, grid.rows);
}

RegionCheck ask_region(const GridInfo& grid, std::FILE* in, std::FILE* out, Region& region) {
    report_grid_size(grid, out);
    report(out, Message::whole_grid_question);

    // The answer is the whole line, read up to its line end (a 0 byte in it
    // is a character like any other); only its first character counts.
    // Input that ends before any answer takes the whole grid.
    const int first = std::getc(in);
    for (int c = first; c != EOF && c != '\n';) c = std::getc(in);
    if (first != 'n' && first != 'N') {
        region = whole_grid(grid);
        return RegionCheck::ok;
    }

    const std::int32_t x1 = prompt_number(in, out, Message::start_column_prompt, grid.columns);
    const std::int32_t x2 = prompt_number(in, out, Message::end_column_prompt, grid.columns);
    const std::int32_t y1 = prompt_number(in, out, Message::start_row_prompt, grid.rows);
    const std::int32_t y2 = prompt_number(in, out, Message::end_row_prompt, grid.rows);
    return check_rectangle(grid, x1, x2, y1, y2, region);
}
