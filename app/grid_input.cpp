#include "app/grid_input.h"

#include <sys/stat.h>

#include "app/run_messages.h"

bool open_grid_input(const std::string& name, FilePtr& file, InputFacts& facts, std::FILE* err) {
    file.reset(std::fopen(name.c_str(), "rb"));
    struct stat info;
    if (!file || fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) {
        report(err, Message::input_open_failed, name.c_str());
        return false;
    }
    facts.identity = identity_of(info);
    facts.regular = S_ISREG(info.st_mode);
    facts.size = info.st_size;
    return true;
}

// A short file would otherwise turn into silent garbage.
bool check_grid_length(const std::string& name, const InputFacts& input, const GridInfo& grid, const Region& region,
                       std::FILE* err) {
    if (!input.regular) return true;
    const std::uint64_t needed = row_offset(grid.columns, region.end_row);
    if (static_cast<std::uint64_t>(input.size) >= needed) return true;
    report(err, Message::input_too_short, name.c_str(), input.size, static_cast<std::int64_t>(needed));
    return false;
}

// Such a file was most likely described by the wrong header (another tile,
// a mistyped or missing -h): say so, and go on as told.
void warn_grid_size(const std::string& name, const InputFacts& input, const GridInfo& grid, std::FILE* err) {
    if (!input.regular) return;
    const std::uint64_t shape_bytes = row_offset(grid.columns, grid.rows);
    if (static_cast<std::uint64_t>(input.size) == shape_bytes) return;
    report(err, Message::input_size_mismatch, name.c_str(), input.size, int{grid.rows}, int{grid.columns},
           static_cast<std::int64_t>(shape_bytes));
}

GridReader make_grid_reader(std::FILE* input, const InputFacts& facts, const GridInfo& grid, unsigned char* buffer) {
    GridReader reader;
    reader.fd = fileno(input);
    reader.start = facts.start;
    reader.buffer = buffer;
    reader.buffer_size = grid_buffer_size;
    reader.columns = grid.columns;
    return reader;
}
