#include "app/header_file.h"

#include <cstring>
#include <sys/stat.h>

#include "common/decimal.h"

namespace {

// Leading white space, one optional sign, decimal digits; no digits give 0.
// Too many digits clamp to the nearest 32-bit value.
std::int32_t number_after(const char* text) {
    while (is_c_space(static_cast<unsigned char>(*text))) ++text;
    DecimalAccumulator acc;
    if (*text == '+' || *text == '-') acc.negative = *text++ == '-';
    while (is_decimal_digit(static_cast<unsigned char>(*text))) add_decimal_digit(acc, *text++);
    return clamped_value(acc);
}

}  // namespace

void apply_header_line(const char* line, GridInfo& grid) {
    if (const char* at = std::strstr(line, "NROWS")) {
        grid.rows = number_after(at + 5);
    } else if (const char* at2 = std::strstr(line, "NCOLS")) {
        grid.columns = number_after(at2 + 5);
    } else if (const char* at3 = std::strstr(line, "NODATA")) {
        grid.nodata = number_after(at3 + 6);
    }
}

HeaderStatus read_header_stream(std::FILE* file, GridInfo& grid) {
    char piece[100];
    while (std::fgets(piece, sizeof piece, file)) apply_header_line(piece, grid);
    return std::ferror(file) ? HeaderStatus::read_failed : HeaderStatus::ok;
}

HeaderStatus read_header_file(const char* path, GridInfo& grid, struct stat* opened) {
    std::FILE* file = std::fopen(path, "r");
    if (!file) return HeaderStatus::open_failed;
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
        std::fclose(file);
        return HeaderStatus::open_failed;
    }
    if (opened) *opened = info;
    const HeaderStatus status = read_header_stream(file, grid);
    std::fclose(file);
    return status;
}
