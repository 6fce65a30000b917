// Helpers for the tests: temporary folders, files, grids built from sample
// values, and running the built elevpack binary as a user would.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary directory, removed with its
// contents at the end of the test.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in a folder, "." and ".." left out.
std::set<std::string> entries(const std::string& folder);
// Writes all of `bytes` to `fd` in one write, as a test expects of a file.
void write_all(int fd, const std::string& bytes);

// Big-endian signed 16-bit samples, as a grid file holds them.
std::string grid_bytes(const std::vector<std::int32_t>& samples);

// Bytes written out by hand: hex pairs, blanks ignored ("00 2C 01").
std::string hex(const std::string& text);

// What a TGA header for width x height looks like, spelled out byte by byte.
std::string tga_header(unsigned width, unsigned height);

enum class Input { text, closed };

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs build/elevpack with `args` in folder `cwd`, feeding `input` on
// standard input (or with standard input closed), and collects what it wrote.
// `shell_prefix`, when given, is run by /bin/sh before the tool
// (for example "ulimit -v 100000;"). It also fails the calling test when any
// regular file in `cwd` other than the image (the last argument) is not byte
// for byte what it was before the run, whatever the run's status (with -w
// among the arguments, the image's sidecar, IMAGE.json, is not checked
// either).
ToolResult run_tool(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "",
                    Input mode = Input::text, const std::string& shell_prefix = "");

// The same with standard error on a pseudo-terminal, in raw mode.
ToolResult run_tool_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                                const std::string& input = "");

std::string tool_path();

// Whether the tests run under CI=true, where nothing may skip.
bool under_ci();

}  // namespace testing_support
