#include "app/standard_input_name.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "app/grid_input.h"
#include "app/image_output.h"
#include "app/output_set.h"
#include "app/progress.h"
#include "app/run_messages.h"
#include "app/sidecar.h"
#include "app/tile_set.h"
#include "raster/band_pass.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_encoder.h"
#include "raster/grid_reader.h"
#include "raster/pixel_levels.h"
#include "raster/resample.h"
#include "raster/value_scaling.h"

namespace {

// Whether `name` leads to this process's standard input through /proc, in
// any spelling: /dev/stdin, /dev/./stdin, //dev/stdin, /dev/fd/0,
// /proc/self/fd/0, or a link to one of them. The name is followed one
// component at a time, as the kernel does, up to the link that stands for
// descriptor 0 (which itself leads to whatever file that is).
bool names_standard_input(const std::string& name) {
    const std::string own = "/proc/" + std::to_string(getpid());
    auto is_descriptor_0 = [&](const std::string& path) {
        if (path == own + "/fd/0") return true;
        const std::string task = own + "/task/";
        if (path.compare(0, task.size(), task) != 0 || path.size() < task.size() + 6) return false;
        const std::size_t digits_end = path.find('/', task.size());
        if (digits_end == std::string::npos || digits_end == task.size()) return false;
        for (std::size_t k = task.size(); k < digits_end; ++k)
            if (path[k] < '0' || path[k] > '9') return false;
        return path.compare(digits_end, std::string::npos, "/fd/0") == 0;
    };
    std::vector<std::string> left;  // components still to walk, the next one last
    auto push = [&](const std::string& path) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at <= path.size()) {
            const std::size_t slash = std::min(path.find('/', at), path.size());
            parts.push_back(path.substr(at, slash - at));
            at = slash + 1;
        }
        left.insert(left.end(), parts.rbegin(), parts.rend());
    };
    std::string resolved;  // absolute, without a trailing slash; empty for the root
    if (name.empty()) return false;
    if (name[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return false;
        resolved = cwd[1] == '\0' ? "" : cwd;
    }
    push(name);
    for (int links = 0; !left.empty();) {
        const std::string part = left.back();
        left.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            resolved.erase(std::min(resolved.rfind('/'), resolved.size()));
            continue;
        }
        const std::string candidate = resolved + "/" + part;
        if (is_descriptor_0(candidate)) return left.empty() || (left.size() == 1 && left.back().empty());
        struct stat info;
        if (lstat(candidate.c_str(), &info) != 0) return false;
        if (!S_ISLNK(info.st_mode)) {
            resolved = candidate;
            continue;
        }
        if (++links > 40) return false;
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 2);
        const ssize_t got = readlink(candidate.c_str(), target.data(), target.size());
        if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return false;
        const std::string text(target.data(), static_cast<std::size_t>(got));
        if (text[0] == '/') resolved.clear();
        push(text);
    }
    return false;
}

}  // namespace

// A grid named as standard input ("/dev/stdin", in any spelling) that is a
// regular file holding the dialogue's answers first: opening the name starts
// a new read position at 0, so the grid is taken to begin where the dialogue
// stopped reading (standard input is unbuffered, so that is right after the
// answers), as it does on a pipe.
void skip_answers_before_the_grid(const std::string& name, const RunStreams& io, InputFacts& input) {
    if (!input.regular) return;
    const int fd = fileno(io.in);
    struct stat info;
    if (fd != 0 || fstat(fd, &info) != 0 || !same_file(identity_of(info), input.identity)) return;
    if (!names_standard_input(name)) return;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at <= 0 || at > input.size) return;
    input.start = static_cast<std::uint64_t>(at);
    input.size -= at;
}
