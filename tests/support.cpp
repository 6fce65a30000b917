/*
 * Runs the built tool in a child process and gives the tests the file and byte helpers they need
 * around it. Both public runners end in spawn, which puts the input and the captured output in a
 * TempDir of its own, takes a snapshot of the working folder, forks, waits, and takes a second
 * snapshot. A file that differs between the two is reported as a test failure, while the tool's
 * own status and output go back to the caller to judge.
 */
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <pty.h>
#include <termios.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

// ::remove unlinks files and removes empty folders, so one callback serves both. A nonzero result
// stops the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/elevpack-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer that
    // ends in a zero byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) std::abort();
    path = buffer.data();
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed.
    // FTW_PHYS keeps the walk from following symbolic links, so a link goes and its target stays.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // A file that is empty or cannot be opened gives an empty string.
    s << f.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) {
    struct stat info;
    // lstat looks at the name itself, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
}

void write_all(int fd, const std::string& bytes) {
    // A short write fails as well. ASSERT_EQ returns from this helper only; the calling test goes
    // on.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string grid_bytes(const std::vector<std::int32_t>& samples) {
    std::string bytes;
    for (std::int32_t v : samples) {
        // The unsigned type keeps the sign out of the shift: -2 becomes 0xFFFE and is stored as FF
        // FE.
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        bytes.push_back(static_cast<char>(bits >> 8));
        bytes.push_back(static_cast<char>(bits & 0xFF));
    }
    return bytes;
}

std::string hex(const std::string& text) {
    std::string bytes;
    // The first digit of a pair waits here; -1 means none is waiting. In "2C", 2 is held, then C
    // gives 2 << 4 | 12 = 0x2C.
    int high = -1;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<char>(high << 4 | d));
            high = -1;
        }
    }
    return bytes;
}

std::string tga_header(unsigned width, unsigned height) {
    std::string h(18, '\0');
    h[2] = 2;
    // Sizes are stored low byte first: a width of 300 (0x012C) gives 2C 01.
    h[12] = static_cast<char>(width & 0xFF);
    h[13] = static_cast<char>(width >> 8);
    h[14] = static_cast<char>(height & 0xFF);
    h[15] = static_cast<char>(height >> 8);
    h[16] = 24;
    h[17] = 32;
    return h;
}

std::string tool_path() {
    // The child changes folder before execv, so a relative path here would be looked up from the
    // run's folder.
    return ELEVPACK_BINARY;
}

namespace {

// What a file in the run's folder was before the run: its size, and either a
// hash of its bytes or, for very large (sparse) files, its modification time.
struct FileState {
    // The size decides which kind of fingerprint is stored, so states of equal size hold
    // comparable ones.
    long long size = 0;
    unsigned long long fingerprint = 0;
    bool operator!=(const FileState& o) const { return size != o.size || fingerprint != o.fingerprint; }
};

// With -t, the image's tiles (and their sidecars) are its outputs: NAME_xX_yY
// with the image's extension, as the tool names them.
bool is_tile_of(const std::string& name, const std::string& image, bool sidecars) {
    // "a.tga" splits into "a_x" and ".tga", which matches "a_x0_y1.tga". A name without a dot, or
    // with only a leading one, has no extension and is kept whole.
    std::size_t dot = image.rfind('.');
    if (dot == std::string::npos || dot == 0) dot = image.size();
    const std::string stem = image.substr(0, dot) + "_x", ext = image.substr(dot);
    if (name.compare(0, stem.size(), stem) != 0) return false;
    const auto ends_with = [&](const std::string& tail) {
        // The length check keeps the beginning and the ending from overlapping, and the
        // subtraction from wrapping on short names.
        return name.size() >= stem.size() + tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends_with(ext) || (sidecars && ends_with(ext + ".json"));
}

std::map<std::string, FileState> snapshot(const std::string& folder, const std::vector<std::string>& skip,
                                          const std::string& tiles_of = "", bool sidecars = false) {
    std::map<std::string, FileState> files;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return files;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string path = folder + "/" + name;
        struct stat info;
        // Folders, symbolic links and names gone since readdir are left out.
        if (std::find(skip.begin(), skip.end(), name) != skip.end() || lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (!tiles_of.empty() && is_tile_of(name, tiles_of, sidecars)) continue;
        FileState state;
        state.size = info.st_size;
        if (info.st_size > (64LL << 20)) {
            state.fingerprint = static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ULL +
                                static_cast<unsigned long long>(info.st_mtim.tv_nsec);
        } else {
            unsigned long long h = 14695981039346656037ULL;  // FNV-1a
            for (unsigned char c : read_file(path)) h = (h ^ c) * 1099511628211ULL;
            state.fingerprint = h;
        }
        files[name] = state;
    }
    closedir(dir);
    return files;
}

ToolResult spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& input, Input mode,
                 const std::string& shell_prefix, bool terminal_stderr) {
    TempDir io;
    const std::string in_path = io.file("stdin"), out_path = io.file("stdout"), err_path = io.file("stderr");
    write_file(in_path, input);

    // Every file in the folder but the image (and with -w its sidecar; with
    // -t its tiles) must
    // come through the run unchanged, whatever its outcome.
    std::vector<std::string> outputs{args.size() >= 2 ? args.back() : ""};
    const bool sidecars = std::find(args.begin(), args.end(), "-w") != args.end();
    if (sidecars) outputs.push_back(outputs[0] + ".json");
    // With -t, its tiles.
    const std::string tiles_of = std::find(args.begin(), args.end(), "-t") != args.end() ? outputs[0] : "";
    const auto before = snapshot(cwd, outputs, tiles_of, sidecars);

    std::vector<std::string> argv_strings;
    // Without a prefix the tool is started directly. With one, the arguments reach the shell as
    // positional parameters and need no quoting, and exec lets the tool take over the shell's
    // process, so limits set by the prefix hold and waitpid sees the tool's own status.
    if (shell_prefix.empty()) {
        argv_strings.push_back(tool_path());
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    } else {
        // sh -c 'PREFIX exec "$0" "$@"' TOOL ARGS...
        argv_strings = {"/bin/sh", "-c", shell_prefix + " exec \"$0\" \"$@\"", tool_path()};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    }
    std::vector<char*> argv;
    // These pointers reach into argv_strings, which must not change from here until execv.
    for (auto& s : argv_strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    int master = -1, slave = -1;
    if (terminal_stderr) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
        struct termios raw;
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);  // no line-end translation: bytes arrive as written
        tcsetattr(slave, TCSANOW, &raw);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves without running the test process's exit handlers or flushing its copied
        // stdio buffers.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (mode == Input::closed) {
            // The open of out_path below may then receive descriptor 0; close(out) frees it again,
            // so the tool still starts with standard input closed.
            close(0);
        } else {
            const int fd = open(in_path.c_str(), O_RDONLY);
            dup2(fd, 0);
            close(fd);
        }
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(terminal_stderr ? slave : err, 2);
        close(out);
        close(err);
        if (terminal_stderr) {
            close(slave);
            close(master);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    ToolResult result;
    if (terminal_stderr) {
        // While the parent holds the slave open, reading the master would never see the end of the
        // output.
        close(slave);
        char buffer[4096];
        // Drained before waitpid, since a child blocked on a full terminal buffer would never
        // exit. The loop ends on zero or an error, which Linux gives once the last slave is
        // closed.
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) result.err.append(buffer, got);
        close(master);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is told as shells do: SIGTERM (15) gives 143.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    if (!terminal_stderr) result.err = read_file(err_path);

    const auto after = snapshot(cwd, outputs, tiles_of, sidecars);
    // Only files present before the run are compared, so new ones pass. ADD_FAILURE does not
    // return, so each changed file is named and the caller still gets the result.
    for (const auto& [name, state] : before) {
        const auto found = after.find(name);
        if (found == after.end() || found->second != state)
            ADD_FAILURE() << "input " << name << " changed in a run with status " << result.status;
    }
    return result;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& args, const std::string& cwd, const std::string& input,
                    Input mode, const std::string& shell_prefix) {
    return spawn(args, cwd, input, mode, shell_prefix, false);
}

ToolResult run_tool_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                                const std::string& input) {
    // Only standard error is a terminal here; input and standard output still go through files.
    return spawn(args, cwd, input, Input::text, "", true);
}

bool under_ci() {
    const char* ci = std::getenv("CI");
    // The match is exact: "1" or "TRUE" does not count.
    return ci && std::string(ci) == "true";
}

}  // namespace testing_support
