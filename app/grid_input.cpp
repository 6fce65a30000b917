#include "app/grid_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "raster/file_signatures.h"

void report_reason(std::FILE* err, int error) {
    report(err, Message::reason, std::strerror(error));
}

namespace {

// As much as pread gives of `size` bytes at `offset`: a file that shrank
// since its length was taken gives fewer.
std::size_t read_some(int fd, unsigned char* bytes, std::size_t size, std::uint64_t offset) {
    std::size_t have = 0;
    while (have < size) {
        const ssize_t got = pread(fd, bytes + have, size - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    return have;
}

void read_probe(int fd, std::uint64_t size, FileProbe& probe) {
    probe.head_size = read_some(fd, probe.head, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof probe.head)), 0);
    const auto tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof probe.tail));
    probe.tail_size = read_some(fd, probe.tail, tail, size - tail);
    if (probe.tail_size != tail) probe.tail_size = 0;
}

}  // namespace

bool open_grid_input(const std::string& name, FilePtr& file, InputFacts& facts, std::FILE* err) {
    file.reset(std::fopen(name.c_str(), "rb"));
    struct stat info;
    int error = file ? 0 : errno;
    if (file && fstat(fileno(file.get()), &info) != 0) error = errno;
    if (file && !error && S_ISDIR(info.st_mode)) error = EISDIR;
    if (error) {
        report(err, Message::input_open_failed, name.c_str());
        report_reason(err, error);
        // elevpack tile.dem tile.tga -y -h tile.hdr: the last option became
        // the grid's name.
        if (name[0] == '-') report(err, Message::options_before_names);
        return false;
    }
    facts.identity = identity_of(info);
    facts.regular = S_ISREG(info.st_mode);
    facts.size = info.st_size;
    if (facts.regular) read_probe(fileno(file.get()), static_cast<std::uint64_t>(info.st_size), facts.probe);
    return true;
}

// Both conditions: a real grid may well begin with a signature's bytes.
namespace {

// The file is a TGA image exactly as this tool writes one (its header, and
// its length to the byte): an earlier image given as the grid.
bool is_a_tga_image(const InputFacts& input) {
    ExistingFile existing;
    existing.size = static_cast<std::uint64_t>(input.size);
    const FileProbe& probe = input.probe;
    existing.head_size = std::min(probe.head_size, sizeof existing.head);
    std::memcpy(existing.head, probe.head, existing.head_size);
    existing.tail_size = probe.tail_size;
    std::memcpy(existing.tail, probe.tail, probe.tail_size);
    return image_format(ImageFormatId::tga).recognise(existing);
}

}  // namespace

// A whole TGA image counts too: the names swapped.
bool check_grid_is_raw(const std::string& name, const InputFacts& input, const GridInfo& grid, std::FILE* err) {
    if (!input.regular || static_cast<std::uint64_t>(input.size) == row_offset(grid.columns, grid.rows)) return true;
    const std::size_t got = std::min(input.probe.head_size, file_signature_bytes);
    const char* kind = got > 0 ? file_kind_of(input.probe.head, got) : nullptr;
    if (!kind && is_a_tga_image(input)) kind = "a TGA";
    if (!kind) return true;
    report(err, Message::input_not_a_grid, name.c_str(), kind);
    return false;
}

// A short file would otherwise turn into silent garbage.
bool check_grid_length(const std::string& name, const InputFacts& input, const GridInfo& grid, const Region& region,
                       std::FILE* err) {
    if (!input.regular) return true;
    // A window that reaches past the grid's last row reads no further.
    const std::uint64_t needed = row_offset(grid.columns, std::min(region.end_row, grid.rows));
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

void report_grid_read_failure(const std::string& name, const GridReader& reader, const MessageSink& messages) {
    report(messages, Message::input_read_failed, name.c_str());
    if (reader.read_error != 0) {
        report_reason(messages.err, reader.read_error);
    } else {
        report(messages, Message::input_ended);
    }
}

std::string own_header_name(const std::string& grid_name, bool upper_case) {
    const std::size_t slash = grid_name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = grid_name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > base;
    return (has_extension ? grid_name.substr(0, dot) : grid_name) + (upper_case ? ".HDR" : ".hdr");
}

std::string header_beside(const std::string& grid_name) {
    for (const bool upper : {true, false}) {
        const std::string header = own_header_name(grid_name, upper);
        struct stat info;
        if (header != grid_name && stat(header.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return header;
    }
    return "";
}
