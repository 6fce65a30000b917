#include "app/region_dialogue.h"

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

std::int32_t prompt_number(std::FILE* in, std::FILE* out, const char* format, std::int32_t limit) {
    std::fprintf(out, format, limit);
    std::fflush(out);
    std::int32_t value = 0;
    read_decimal(in, value);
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
    std::fprintf(out, ".DEM file width = %d, height = %d\n", grid.columns, grid.rows);
    std::fflush(out);
}

RegionCheck ask_region(const GridInfo& grid, std::FILE* in, std::FILE* out, Region& region) {
    report_grid_size(grid, out);
    std::fprintf(out, "Do you want to all data (Y/n)? ");
    std::fflush(out);

    // At most 19 characters; the rest of a longer line stays in the input.
    // Input that ends before any answer takes the whole grid.
    char answer[20];
    const bool answered = std::fgets(answer, sizeof answer, in) != nullptr;
    if (!answered || (answer[0] != 'n' && answer[0] != 'N')) {
        region = whole_grid(grid);
        return RegionCheck::ok;
    }

    const std::int32_t x1 = prompt_number(in, out, "Enter start column x1   ( 1  <= x1 <= %d  ) :", grid.columns);
    const std::int32_t x2 = prompt_number(in, out, "Enter end   column x2   ( x1 <= x2 <= %d  ) :", grid.columns);
    const std::int32_t y1 = prompt_number(in, out, "Enter start row    y1   ( 1  <= y1 <= %d  ) :", grid.rows);
    const std::int32_t y2 = prompt_number(in, out, "Enter end   row    y2   ( y1 <= y2 <= %d  ) :", grid.rows);
    return check_rectangle(grid, x1, x2, y1, y2, region);
}
