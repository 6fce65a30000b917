// Nothing lost, through the binary: the image appears whole under its name or
// not at all, a failed or stopped run leaves the folder exactly as it was, and
// no slip on the command line (a forgotten or swapped name, a closed standard
// descriptor, the grid or the image on a standard stream) damages a file.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_support.h"
#include "skip_or_fail.h"

using namespace testing_support;
using namespace cli;

namespace {

// Every entry of a folder, hidden ones included: its type and bits, and its
// bytes (or, for a large sparse grid, its size and modification time).
struct Entry {
    mode_t mode = 0;
    std::string content;
    bool operator==(const Entry& o) const { return mode == o.mode && content == o.content; }
};
using Listing = std::map<std::string, Entry>;

Listing listing(const std::string& folder) {
    Listing files;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return files;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) continue;
        Entry entry;
        entry.mode = info.st_mode;
        if (S_ISREG(info.st_mode) && info.st_size > (1 << 20)) {
            entry.content = std::to_string(info.st_size) + " bytes, modified " + std::to_string(info.st_mtim.tv_sec) +
                            "." + std::to_string(info.st_mtim.tv_nsec);
        } else if (S_ISREG(info.st_mode)) {
            entry.content = read_file(path);
        } else if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t got = ::readlink(path.c_str(), target, sizeof target);
            entry.content = "-> " + std::string(target, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        files[name] = entry;
    }
    closedir(dir);
    return files;
}

std::string names(const Listing& files) {
    std::string text;
    for (const auto& [name, entry] : files) text += name + " ";
    return text;
}

mode_t bits(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// How the tool gets its temporary: as it does on this machine (unnamed where
// the file system allows it), and as on a file system that refuses unnamed
// temporaries, where it must fall back to a hidden named one.
struct Destination {
    const char* name;
    std::string preload;  // a library for LD_PRELOAD, or empty
    bool named;
    // Shell code for run_tool that puts the library in place.
    std::string shell_prefix() const {
        if (preload.empty()) return "";
        // The sanitizers' runtime wants to come first; the library does not
        // need it.
        return "export LD_PRELOAD='" + preload +
               "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\";";
    }
};

std::vector<Destination> destinations() {
    return {{"as the machine allows", "", false}, {"named temporary", REFUSE_TMPFILE_LIBRARY, true}};
}

// Hidden entries of a folder (the tool's named temporaries), by name only:
// a temporary may be growing fast.
std::size_t hidden_entries(const std::string& folder) {
    std::size_t count = 0;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return count;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        count += name != "." && name != ".." && name[0] == '.';
    }
    closedir(dir);
    return count;
}

// An earlier image, as another run of the tool left it.
std::string earlier_image() {
    return tga_header(1, 1) + hex("00 34 12");
}

// An earlier sidecar beside it.
std::string earlier_sidecar() {
    return "{\"elevpack\": \"" ELEVPACK_VERSION "\", \"image\": {\"file\": \"out.tga\"}}\n";
}

// The binary started with all three standard streams on pipes, so that a
// test can watch it while it runs and stop it at a chosen moment.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string out_text, err_text;
};

Child start(const std::vector<std::string>& args, const std::string& cwd, const Destination& destination = {}) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    std::vector<std::string> strings = {tool_path()};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        if (::chdir(cwd.c_str()) != 0) _exit(127);
        if (!destination.preload.empty()) {
            ::setenv("LD_PRELOAD", destination.preload.c_str(), 1);
            const char* asan = std::getenv("ASAN_OPTIONS");
            const std::string options = std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                        "verify_asan_link_order=0";
            ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        }
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    return child;
}

void send(Child& child, const std::string& text) {
    ASSERT_EQ(::write(child.in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Reads what the child writes until `marker` has appeared on the stream
// chosen, or both streams end.
void read_until(Child& child, bool on_err, const std::string& marker) {
    char buffer[65536];
    while (true) {
        const std::string& seen = on_err ? child.err_text : child.out_text;
        if (!marker.empty() && seen.find(marker) != std::string::npos) return;
        pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
        int open_streams = 0;
        for (pollfd& p : fds) {
            if (p.fd >= 0) ++open_streams;
        }
        if (open_streams == 0) return;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            int& fd = i == 0 ? child.out : child.err;
            if (got <= 0) {
                ::close(fd);
                fd = -1;
            } else {
                (i == 0 ? child.out_text : child.err_text).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
}

// Closes standard input, collects the rest of the output and the status
// (128 + the signal for a process ended by one).
int finish(Child& child) {
    if (child.in >= 0) ::close(child.in);
    child.in = -1;
    read_until(child, true, "");
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A sparse grid large enough that converting it takes a while.
void write_large_grid(const std::string& dem, const std::string& hdr) {
    write_file(hdr, "NCOLS 20000\nNROWS 20000\nNODATA -9999\n");
    const int fd = ::open(dem.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 20000LL * 20000 * 2), 0);
    ::close(fd);
}

struct CliSafety : ::testing::Test {
    TempDir dir;
    std::string path(const std::string& name) const { return dir.file(name); }
    void SetUp() override {
        write_file(path("g.hdr"), small_header());
        write_file(path("g.dem"), small_grid());
    }
};

TEST_F(CliSafety, HeaderRightBeforeTheTwoNamesIsRefused) {
    write_file(path("old.tga"), earlier_image());
    struct Row { const char* name; std::vector<std::string> args; std::string err; };
    const Row rows[] = {
        {"image name forgotten", {"-h", "g.hdr", "g.dem"},
         "Error: -h g.hdr must be followed by the grid file and the image file\n"},
        {"after another option", {"-n", "-h", "g.hdr", "g.dem"},
         "Error: -h g.hdr must be followed by the grid file and the image file\n"},
        {"a later -h", {"-h", "g.hdr", "-h", "old.tga", "g.dem"},
         "Error: -h old.tga must be followed by the grid file and the image file\n"},
        {"header name missing too", {"-h", "g.dem", "old.tga"},
         "Error: -h g.dem must be followed by the grid file and the image file\n"},
    };
    const Listing before = listing(dir.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolResult r = run_tool(row.args, dir.path, "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(listing(dir.path), before);
    }
}

TEST_F(CliSafety, ImageNeverReplacesAFileThatIsNotAnImage) {
    write_file(path("old.tga"), earlier_image());
    write_file(path("notes.txt"), "field trip, day 3\n");
    write_file(path("stub.tga"), hex("00 00 02 00 00"));
    write_file(path("other.dem"), small_grid());
    ASSERT_EQ(::symlink("notes.txt", path("notes-link.tga").c_str()), 0);
    // Grids whose first bytes read as a TGA header: Alpine heights 2304,
    // 2350, ... (ID length 9, a run-length colour-mapped image), and one that
    // declares an uncompressed 24-bit image of 2 x 2 pixels, in 36 bytes.
    std::string alps;
    for (int i = 0; i < 600; ++i) alps += hex(i % 2 ? "09 2E" : "09 00");
    write_file(path("alps.tga"), alps);
    write_file(path("header-like.tga"), tga_header(2, 2) + std::string(18, '\x05'));
    // Another writer's run-length TGA: an image, but not one this tool writes.
    std::string rle = tga_header(2, 2) + hex("81 01 02 03 04");
    rle[2] = 10;
    rle[16] = 32;
    write_file(path("rle.tga"), rle);
    // An earlier image saved by an image editor, with a TGA 2.0 extension
    // area; and this tool's image with bytes after it that the footer that
    // follows them does not account for.
    const std::string footer_text = std::string("TRUEVISION-XFILE.", 17) + '\0';
    write_file(path("edited.tga"), earlier_image() + hex("EF 01") + std::string(493, '\0') +
                                       hex("15 00 00 00 00 00 00 00") + footer_text);
    write_file(path("gap.tga"), earlier_image() + "notes" + hex("00 00 00 00 00 00 00 00") + footer_text);
    struct Row { const char* name; std::vector<std::string> args; std::string err; };
    const Row rows[] = {
        // The grid and the image swapped, an earlier image first: the grid
        // is now that image, and the image name the grid.
        {"swapped names", {"-h", "g.hdr", "old.tga", "g.dem"},
         "Error: input file old.tga is a TGA file, not a raw grid\n"},
        {"swapped names, the earlier image with an extension area", {"-h", "g.hdr", "edited.tga", "g.dem"},
         "Error: input file edited.tga is a TGA file, not a raw grid\n"},
        {"bytes between the pixels and a footer", {"-h", "g.hdr", "g.dem", "gap.tga"},
         "Error: output file gap.tga exists and is not a TGA image\n"},
        {"another grid as the image", {"-h", "g.hdr", "g.dem", "other.dem"},
         "Error: output file other.dem exists and is not a TGA image\n"},
        {"a text file", {"-h", "g.hdr", "g.dem", "notes.txt"},
         "Error: output file notes.txt exists and is not a TGA image\n"},
        {"shorter than a header", {"-h", "g.hdr", "g.dem", "stub.tga"},
         "Error: output file stub.tga exists and is not a TGA image\n"},
        {"a link to a text file", {"-h", "g.hdr", "g.dem", "notes-link.tga"},
         "Error: output file notes-link.tga exists and is not a TGA image\n"},
        {"a grid of Alpine heights", {"-h", "g.hdr", "g.dem", "alps.tga"},
         "Error: output file alps.tga exists and is not a TGA image\n"},
        {"a header of the wrong length", {"-h", "g.hdr", "g.dem", "header-like.tga"},
         "Error: output file header-like.tga exists and is not a TGA image\n"},
        {"a run-length TGA", {"-h", "g.hdr", "g.dem", "rle.tga"},
         "Error: output file rle.tga exists and is not a TGA image\n"},
        {"a TGA as a PNG", {"-f", "png", "-h", "g.hdr", "g.dem", "old.tga"},
         "Error: output file old.tga exists and is not a PNG image\n"},
        {"a TGA as a RAW heightmap", {"-f", "r16", "-h", "g.hdr", "g.dem", "old.tga"},
         "Error: output file old.tga exists and is not a RAW heightmap\n"},
        {"a grid as a RAW heightmap", {"-f", "r16be", "-h", "g.hdr", "g.dem", "other.dem"},
         "Error: output file other.dem exists and is not a RAW heightmap\n"},
        // The same-file check comes first.
        {"the grid itself", {"-h", "g.hdr", "g.dem", "g.dem"},
         "Error: output file g.dem is the same file as input g.dem\n"},
    };
    const Listing before = listing(dir.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolResult r = run_tool(row.args, dir.path, "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(listing(dir.path), before);
    }
}

TEST_F(CliSafety, EmptyFilesAndEarlierImagesAreReplaced) {
    // Another writer's 24-bit TGA: an image ID, the bottom row first, a TGA
    // 2.0 footer.
    std::string other_writer = tga_header(1, 1);
    other_writer[0] = 2;
    other_writer[17] = 0;
    other_writer += "id" + hex("00 01 02") + hex("00 00 00 00 00 00 00 00") + std::string("TRUEVISION-XFILE.", 17) +
                    '\0';
    // An image editor's: this tool's pixels, then a TGA 2.0 extension area
    // (495 bytes, its size first) and a footer that points to it.
    const std::string edited = earlier_image() + hex("EF 01") + std::string(493, '\0') +
                               hex("15 00 00 00 00 00 00 00") + std::string("TRUEVISION-XFILE.", 17) + '\0';
    struct Row { const char* name; std::string before; };
    const Row rows[] = {{"empty", ""},
                        {"this tool's", earlier_image()},
                        {"another writer's", other_writer},
                        {"an image editor's, with an extension area", edited}};
    for (const Destination& destination : destinations()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", " + destination.name);
            write_file(path("out.tga"), row.before);
            const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", "out.tga"}, dir.path, "\n", Input::text,
                                          destination.shell_prefix());
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, size_report(3, 2));
            EXPECT_EQ(r.err, raw_log(3, 2));
            EXPECT_EQ(read_file(path("out.tga")), small_raw_image());
            EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr out.tga ");
        }
    }
}

TEST_F(CliSafety, FailureAtAnyStageLeavesTheFolderAsItWas) {
    write_file(path("short.dem"), small_grid().substr(0, 11));
    write_file(path("wide.hdr"), "NCOLS 65536\nNROWS 1\n");
    ::mkfifo(path("pipe.dem").c_str(), 0644);
    const std::string conversion = "Scaling coefficent is 1 \nWriting TGA header with width = 3  and height = 2 \n"
                                   "Starting conversion...\n";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string answers;
        std::string grid_through_pipe;  // when not empty, fed through pipe.dem
        std::string out, err;
    };
    const Row rows[] = {
        {"range error in the dialogue", {"-h", "g.hdr", "g.dem", "IMAGE"}, "n\n0\n1\n1\n1\n", "",
         size_report(3, 2) + rectangle_prompts(3, 2), "ERROR in start column range [ 1 <= start column <=3]\n"},
        {"letters at a prompt", {"-h", "g.hdr", "g.dem", "IMAGE"}, "n\nabc\n", "",
         size_report(3, 2) + rectangle_prompts(3, 2), "ERROR in start column range [ 1 <= start column <=3]\n"},
        {"image too large", {"-h", "wide.hdr", "g.dem", "IMAGE"}, "\n", "", size_report(65536, 1),
         "Error: image size 65536 x 1 exceeds the TGA limit of 65535 x 65535\n"},
        {"short grid", {"-h", "g.hdr", "short.dem", "IMAGE"}, "\n", "", size_report(3, 2),
         "Error: input file short.dem is too short (11 bytes, 12 needed)\n"},
        {"grid ends during the conversion", {"-h", "g.hdr", "pipe.dem", "IMAGE"}, "\n",
         small_grid().substr(0, 7), size_report(3, 2),
         conversion + "Error reading input file pipe.dem\nReason: the grid ends before the last selected sample\n"},
        {"grid cannot be read twice for the scan", {"-n", "-h", "g.hdr", "pipe.dem", "IMAGE"}, "\n", small_grid(), "",
         "Error: input file pipe.dem cannot be read twice for -n; give the range with -m LOW HIGH\n"},
    };
    // With -w, neither the image nor its sidecar appears, and an earlier
    // pair stays as it was.
    for (const Destination& destination : destinations()) {
        for (const bool earlier : {true, false}) {
          for (const bool sidecar : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(std::string(row.name) + (earlier ? ", over an earlier image, " : ", new image, ") +
                             destination.name + (sidecar ? ", -w" : ""));
                ::unlink(path("out.tga").c_str());
                ::unlink(path("out.tga.json").c_str());
                if (earlier) write_file(path("out.tga"), earlier_image());
                if (earlier && sidecar) write_file(path("out.tga.json"), earlier_sidecar());
                const Listing before = listing(dir.path);
                std::vector<std::string> args = row.args;
                args.back() = "out.tga";
                if (sidecar) args.insert(args.begin(), "-w");
                const std::string prefix = destination.shell_prefix();
                ToolResult r;
                if (row.grid_through_pipe.empty()) {
                    r = run_tool(args, dir.path, row.answers, Input::text, prefix);
                } else {
                    FifoWriter writer(path("pipe.dem"), row.grid_through_pipe);
                    r = run_tool(args, dir.path, row.answers, Input::text, prefix);
                }
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, row.out);
                EXPECT_EQ(r.err, row.err);
                EXPECT_EQ(listing(dir.path), before) << names(listing(dir.path));
            }
          }
        }
    }
}

TEST_F(CliSafety, FullDeviceLeavesTheFolderAsItWas) {
    const Listing before = listing(dir.path);
    const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", "/dev/full"}, dir.path, "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Scaling coefficent is 1 \nWriting TGA header with width = 3  and height = 2 \n"
                     "Starting conversion...\nError writing output file /dev/full\nReason: No space left on device\n");
    EXPECT_EQ(listing(dir.path), before);
}

// A small file system of its own, mounted for the test where the machine
// allows it.
struct SmallMount {
    std::string path;
    bool mounted = false;
    SmallMount(const std::string& where, const char* options, unsigned long flags = 0) : path(where) {
        ::mkdir(path.c_str(), 0755);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", flags, options) == 0;
    }
    ~SmallMount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        ::rmdir(path.c_str());
    }
};

TEST_F(CliSafety, FullFileSystemLeavesTheEarlierImage) {
    SmallMount small(path("small"), "size=64k");
    if (!small.mounted) SKIP_OR_FAIL("mounting a tmpfs is not allowed here: " << std::strerror(errno));
    // 200 x 200 pixels need 120018 bytes, more than the 64 KiB there.
    write_file(path("big.hdr"), "NCOLS 200\nNROWS 200\n");
    write_file(path("big.dem"), std::string(200 * 200 * 2, '\x01'));
    write_file(path("small/out.tga"), earlier_image());
    // The space is reserved before the grid is read, and the reservation
    // already fails: the error says why, and how much is missing.
    struct statvfs fs;
    ASSERT_EQ(::statvfs(path("small").c_str(), &fs), 0);
    const std::string space = "Reason: No space left on device\nSpace: the image needs 120018 bytes, and " +
                              std::to_string(fs.f_bavail * fs.f_frsize) + " are free there\n";
    for (const Destination& destination : destinations()) {
        for (const char* name : {"small/out.tga", "small/new.tga"}) {
            SCOPED_TRACE(std::string(name) + ", " + destination.name);
            const Listing before = listing(path("small"));
            const ToolResult r =
                run_tool({"-h", "big.hdr", "big.dem", name}, dir.path, "\n", Input::text, destination.shell_prefix());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, size_report(200, 200));
            EXPECT_EQ(r.err, "Error writing output file " + std::string(name) + "\n" + space);
            EXPECT_EQ(listing(path("small")), before) << names(listing(path("small")));
        }
    }
    // What fits is written.
    const ToolResult fits = run_tool({"-h", "g.hdr", "g.dem", "small/out.tga"}, dir.path, "\n");
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(read_file(path("small/out.tga")), small_raw_image());
}

TEST_F(CliSafety, UnwritableFolderIsAnOpeningError) {
    // Permissions do not stop root; a read-only file system does.
    std::unique_ptr<SmallMount> read_only;
    if (::geteuid() == 0) {
        read_only = std::make_unique<SmallMount>(path("locked"), "size=64k");
        if (!read_only->mounted) SKIP_OR_FAIL("mounting a tmpfs is not allowed here");
        write_file(path("locked/out.tga"), earlier_image());
        ASSERT_EQ(::mount(nullptr, path("locked").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    } else {
        ::mkdir(path("locked").c_str(), 0755);
        write_file(path("locked/out.tga"), earlier_image());
        ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
    }
    for (const char* name : {"locked/out.tga", "locked/new.tga"}) {
        SCOPED_TRACE(name);
        const Listing before = listing(path("locked"));
        const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", name}, dir.path, "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");  // before the question
        EXPECT_EQ(r.err, std::string("Error opening output file ") + name + "\nReason: " +
                             (read_only ? "Read-only file system" : "Permission denied") + "\n");
        EXPECT_EQ(listing(path("locked")), before);
    }
    if (!read_only) ::chmod(path("locked").c_str(), 0755);
}

TEST_F(CliSafety, ReadOnlyImageIsNotReplaced) {
    // A writable folder, an earlier image its owner made read-only: opening
    // it for writing is refused, so replacing it by a rename must be too.
    // Permissions do not stop root, so as root the run is made as nobody.
    std::string as_user;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) SKIP_OR_FAIL("setpriv is not installed");
        ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
        as_user = "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
                  "'exec \"$0\" \"$@\"' \"$0\" \"$@\";";
    }
    write_file(path("ro.tga"), earlier_image());
    ASSERT_EQ(::chmod(path("ro.tga").c_str(), 0444), 0);
    const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", "ro.tga"}, dir.path, "\n", Input::text, as_user);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // before the question
    EXPECT_EQ(r.err, "Error opening output file ro.tga\nReason: Permission denied\n");
    EXPECT_EQ(read_file(path("ro.tga")), earlier_image());
    EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr ro.tga ");
    ::chmod(dir.path.c_str(), 0700);
}

// Another file renamed over the earlier image between the tool's look at it
// and its hold on it: the run stops there, with a reason that says the name
// was changing (no call of the tool failed), and the other file stays.
TEST_F(CliSafety, ImageReplacedWhileItIsTakenHoldOf) {
    TempDir elsewhere;
    const std::string other = tga_header(1, 1) + hex("00 78 56");
    write_file(elsewhere.file("other.tga"), other);
    write_file(path("out.tga"), earlier_image());
    const std::string prefix = std::string("export LD_PRELOAD='") + SWAP_BEFORE_HOLD_LIBRARY +
                               "' SWAP_BEFORE_HOLD='" + elsewhere.file("other.tga") +
                               "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\";";
    const ToolResult r = run_tool({"-y", "-h", "g.hdr", "g.dem", "out.tga"}, dir.path, "", Input::text, prefix);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error opening output file out.tga\nReason: Resource temporarily unavailable\n");
    EXPECT_EQ(read_file(path("out.tga")), other);
    EXPECT_FALSE(file_exists(elsewhere.file("other.tga")));  // the swap did happen
    EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr out.tga ");
}

TEST_F(CliSafety, SignalDuringTheRunLeavesTheFolderAsItWas) {
    write_large_grid(path("big.dem"), path("big.hdr"));
    struct Row { const char* name; int signal_number; const char* moment; bool on_err; };
    const Row rows[] = {
        {"Ctrl-C at the question", SIGINT, "Do you want to all data (Y/n)? ", false},
        {"SIGINT in the conversion", SIGINT, "Starting conversion...\n", true},
        {"SIGTERM in the conversion", SIGTERM, "Starting conversion...\n", true},
        {"SIGHUP in the conversion", SIGHUP, "Starting conversion...\n", true},
        {"SIGPIPE in the conversion", SIGPIPE, "Starting conversion...\n", true},
        {"SIGTERM in the scan", SIGTERM, "Starting scan ...\n", true},
        // Every other signal whose default action ends the process.
        {"SIGQUIT in the conversion", SIGQUIT, "Starting conversion...\n", true},
        {"SIGUSR1 in the conversion", SIGUSR1, "Starting conversion...\n", true},
        {"SIGUSR2 in the conversion", SIGUSR2, "Starting conversion...\n", true},
        {"SIGALRM in the conversion", SIGALRM, "Starting conversion...\n", true},
        {"SIGXCPU in the conversion", SIGXCPU, "Starting conversion...\n", true},
        {"SIGVTALRM in the conversion", SIGVTALRM, "Starting conversion...\n", true},
        {"SIGPROF in the conversion", SIGPROF, "Starting conversion...\n", true},
        {"SIGPWR in the conversion", SIGPWR, "Starting conversion...\n", true},
        {"a real-time signal in the conversion", SIGRTMIN + 3, "Starting conversion...\n", true},
        {"SIGUSR1 at the question", SIGUSR1, "Do you want to all data (Y/n)? ", false},
    };
    // SIGQUIT's default action also dumps core; not into this folder.
    const struct rlimit no_core = {0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
    for (const Destination& destination : destinations()) {
        for (const bool earlier : {true, false}) {
          for (const bool sidecar : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(std::string(row.name) + (earlier ? ", over an earlier image, " : ", new image, ") +
                             destination.name + (sidecar ? ", -w" : ""));
                ::unlink(path("out.tga").c_str());
                ::unlink(path("out.tga.json").c_str());
                if (earlier) write_file(path("out.tga"), earlier_image());
                if (earlier && sidecar) write_file(path("out.tga.json"), earlier_sidecar());
                const Listing before = listing(dir.path);
                std::vector<std::string> args = {"-h", "big.hdr", "big.dem", "out.tga"};
                if (std::string(row.moment) == "Starting scan ...\n") args.insert(args.begin(), "-n");
                if (sidecar) args.insert(args.begin(), "-w");
                Child child = start(args, dir.path, destination);
                if (row.on_err) send(child, "\n");
                read_until(child, row.on_err, row.moment);
                // The named temporary is there while the run goes on.
                EXPECT_EQ(hidden_entries(dir.path), destination.named ? 1u : 0u);
                ASSERT_EQ(::kill(child.pid, row.signal_number), 0);
                EXPECT_EQ(finish(child), 128 + row.signal_number);
                EXPECT_EQ(child.err_text.find("Done!"), std::string::npos);
                EXPECT_EQ(listing(dir.path), before) << names(listing(dir.path));
            }
          }
        }
    }
}

#ifdef ELEVPACK_THREAD_SANITIZED
constexpr bool thread_sanitized = true;
#else
constexpr bool thread_sanitized = false;
#endif

// The same with the workers busy: a PNG's bands deflating, -r's bands
// resampling, the scan's bands reading, a PNG tile set's bands. The stop is
// handled on the run's own thread while they run, and nothing is left.
TEST_F(CliSafety, StopWithTheWorkersBusyLeavesTheFolderAsItWas) {
    write_large_grid(path("big.dem"), path("big.hdr"));
    // An earlier PNG at the name, made by the tool.
    ASSERT_EQ(run_tool({"-q", "-y", "-f", "png", "-h", "g.hdr", "g.dem", "old.png"}, dir.path).status, 0);
    const std::string earlier_png = read_file(path("old.png"));
    ::unlink(path("old.png").c_str());
    struct Row { const char* name; std::vector<std::string> options; const char* image; const char* moment; };
    const Row rows[] = {
        {"a PNG's bands", {"-f", "png"}, "out.png", "Starting conversion...\n"},
        {"-r's bands", {"-r", "3000", "3000"}, "out.tga", "Starting conversion...\n"},
        {"the scan's bands", {"-n"}, "out.tga", "Starting scan ...\n"},
        {"a PNG tile set's bands", {"-f", "png", "-t", "4097"}, "out.png", "Starting conversion...\n"},
    };
    for (const Row& row : rows) {
        for (const int signal_number : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(row.name) + ", signal " + std::to_string(signal_number));
            const std::string image = path(row.image);
            write_file(image, std::string(row.image) == "out.png" ? earlier_png : earlier_image());
            const Listing before = listing(dir.path);
            std::vector<std::string> args = {"-j", "4", "-y"};
            args.insert(args.end(), row.options.begin(), row.options.end());
            args.insert(args.end(), {"-h", "big.hdr", "big.dem", row.image});
            Child child = start(args, dir.path);
            read_until(child, true, row.moment);
            // Stopped once its workers are running: the run's thread and
            // four workers (and ThreadSanitizer's own, started with the
            // first of them, in a build with it).
            const std::size_t running = 5 + (thread_sanitized ? 1 : 0);
            const std::string tasks = "/proc/" + std::to_string(child.pid) + "/task";
            std::size_t threads = 0;
            for (int wait = 0; wait < 5000 && threads < running; ++wait) {
                threads = listing(tasks).size();
                if (threads < running) ::usleep(1000);
            }
            EXPECT_EQ(threads, running);
            ASSERT_EQ(::kill(child.pid, signal_number), 0);
            EXPECT_EQ(finish(child), 128 + signal_number);
            EXPECT_EQ(child.err_text.find("Done!"), std::string::npos);
            EXPECT_EQ(listing(dir.path), before) << names(listing(dir.path));
            ::unlink(image.c_str());
        }
    }
}

TEST_F(CliSafety, FailedRenameIsAWriteError) {
    // While the run waits for its grid, a directory takes the image's name,
    // so that the final rename cannot replace it.
    ASSERT_EQ(::mkfifo(path("g.pipe").c_str(), 0644), 0);
    for (const Destination& destination : destinations()) {
        SCOPED_TRACE(destination.name);
        Child child = start({"-h", "g.hdr", "g.pipe", "out.tga"}, dir.path, destination);
        const int feed = ::open(path("g.pipe").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        send(child, "\n");
        read_until(child, true, "Starting conversion...\n");
        ASSERT_EQ(::mkdir(path("out.tga").c_str(), 0755), 0);
        write_file(path("out.tga/kept"), "kept");
        const Listing before = listing(dir.path);
        EXPECT_EQ(hidden_entries(dir.path), destination.named ? 1u : 0u);
        ASSERT_EQ(::write(feed, small_grid().data(), small_grid().size()), 12);
        ::close(feed);
        EXPECT_EQ(finish(child), 1);
        EXPECT_EQ(child.out_text, size_report(3, 2));
        EXPECT_EQ(child.err_text, "Scaling coefficent is 1 \nWriting TGA header with width = 3  and height = 2 \n"
                                  "Starting conversion...\nError writing output file out.tga\n"
                                  "Reason: Is a directory\n");
        EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr g.pipe out.tga ");
        EXPECT_EQ(names(listing(path("out.tga"))), "kept ");
        ::unlink(path("out.tga/kept").c_str());
        ::rmdir(path("out.tga").c_str());
    }
}

TEST_F(CliSafety, FailedSidecarRenameKeepsTheEarlierPair) {
    // While the run waits for its grid, a directory takes the sidecar's
    // name: its rename fails, so the image must not be replaced either.
    ASSERT_EQ(::mkfifo(path("g.pipe").c_str(), 0644), 0);
    for (const Destination& destination : destinations()) {
        SCOPED_TRACE(destination.name);
        write_file(path("out.tga"), earlier_image());
        Child child = start({"-w", "-h", "g.hdr", "g.pipe", "out.tga"}, dir.path, destination);
        const int feed = ::open(path("g.pipe").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        send(child, "\n");
        read_until(child, true, "Starting conversion...\n");
        ASSERT_EQ(::mkdir(path("out.tga.json").c_str(), 0755), 0);
        write_file(path("out.tga.json/kept"), "kept");
        ASSERT_EQ(::write(feed, small_grid().data(), small_grid().size()), 12);
        ::close(feed);
        EXPECT_EQ(finish(child), 1);
        EXPECT_EQ(child.err_text, "Scaling coefficent is 1 \nWriting TGA header with width = 3  and height = 2 \n"
                                  "Starting conversion...\nError writing output file out.tga.json\nReason: Is a directory\n");
        EXPECT_EQ(read_file(path("out.tga")), earlier_image());
        EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr g.pipe out.tga out.tga.json ");
        EXPECT_EQ(names(listing(path("out.tga.json"))), "kept ");
        ::unlink(path("out.tga.json/kept").c_str());
        ::rmdir(path("out.tga.json").c_str());
    }
    // A text put at the sidecar's name during the run is not replaced: the
    // run fails as when it was there at the start, and keeps the pair.
    for (const Destination& destination : destinations()) {
        SCOPED_TRACE(std::string(destination.name) + ", a text at the sidecar's name");
        write_file(path("out.tga"), earlier_image());
        Child child = start({"-w", "-h", "g.hdr", "g.pipe", "out.tga"}, dir.path, destination);
        const int feed = ::open(path("g.pipe").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        send(child, "\n");
        read_until(child, true, "Starting conversion...\n");
        write_file(path("out.tga.json"), "notes\n");
        ASSERT_EQ(::write(feed, small_grid().data(), small_grid().size()), 12);
        ::close(feed);
        EXPECT_EQ(finish(child), 1);
        EXPECT_EQ(child.err_text, "Scaling coefficent is 1 \nWriting TGA header with width = 3  and height = 2 \n"
                                  "Starting conversion...\n"
                                  "Error: output file out.tga.json exists and is not an elevpack sidecar\n");
        EXPECT_EQ(read_file(path("out.tga")), earlier_image());
        EXPECT_EQ(read_file(path("out.tga.json")), "notes\n");
        EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr g.pipe out.tga out.tga.json ");
        ::unlink(path("out.tga.json").c_str());
    }
}

TEST_F(CliSafety, StopDuringTheFinalRenameComesTooLate) {
    // Once the image has its name the run is complete: a Ctrl-C that arrives
    // while the rename runs must not end it as stopped with the new image in
    // place of the earlier one.
    for (const Destination& destination : destinations()) {
      for (const bool earlier : {true, false}) {
        SCOPED_TRACE(std::string(destination.name) + (earlier ? ", over an earlier image" : ", new image"));
        ::unlink(path("out.tga").c_str());
        if (earlier) write_file(path("out.tga"), earlier_image());
        Destination stopping = destination;
        stopping.preload = std::string(SIGNAL_IN_RENAME_LIBRARY) + (destination.preload.empty() ? "" : ":") +
                           destination.preload;
        const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", "out.tga"}, dir.path, "\n", Input::text,
                                      stopping.shell_prefix());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, raw_log(3, 2));
        EXPECT_EQ(read_file(path("out.tga")), small_raw_image());
        EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr out.tga ");
        // With a sidecar, the pair is renamed under the same hold.
        ::unlink(path("out.tga").c_str());
        if (earlier) write_file(path("out.tga"), earlier_image());
        const ToolResult w = run_tool({"-w", "-h", "g.hdr", "g.dem", "out.tga"}, dir.path, "\n", Input::text,
                                      stopping.shell_prefix());
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(w.err, raw_log(3, 2));
        EXPECT_EQ(read_file(path("out.tga")), small_raw_image());
        EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr out.tga out.tga.json ");
        ::unlink(path("out.tga.json").c_str());
      }
    }
}

TEST_F(CliSafety, StopTheMomentATemporaryHasItsNameLeavesNothing) {
    // A SIGTERM right after a hidden temporary comes to exist, before the
    // run has noted the name for its handler: the stop waits for the note,
    // then removes the temporary. Without a destination that can make an
    // unnamed temporary, the first hidden name is a trial open of the checks.
    const std::string converting = "Scaling coefficent is 1 \nWriting 2 x 1 TGA tiles of 2 x 2 pixels\n"
                                   "Starting conversion...\n";
    struct Row {
        const char* name;
        std::vector<std::string> options;
        std::string err_unnamed, out_named, err_named;  // what the run said before the stop, by destination
    };
    const std::string size = ".DEM file width = 3, height = 2\n";
    const Row rows[] = {
        {"a tile parked", {"-t", "2"}, converting, size, ""},
        {"a tile and its sidecar", {"-t", "2", "-w"}, converting, size, ""},
        // The image's own temporary is opened before the grid is looked at.
        {"an image's sidecar", {"-w"}, raw_log(3, 2).substr(0, raw_log(3, 2).rfind("Done!")), "", ""},
    };
    for (const Destination& destination : destinations()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(destination.name) + ", " + row.name);
            Destination stopping = destination;
            stopping.preload = std::string(SIGNAL_AFTER_HIDDEN_LIBRARY) + (destination.preload.empty() ? "" : ":") +
                               destination.preload;
            std::vector<std::string> args = {"-y", "-h", "g.hdr"};
            args.insert(args.end(), row.options.begin(), row.options.end());
            args.insert(args.end(), {"g.dem", "out.tga"});
            const ToolResult r = run_tool(args, dir.path, "", Input::text, stopping.shell_prefix());
            EXPECT_EQ(r.status, 128 + SIGTERM);
            EXPECT_EQ(r.out, destination.named ? row.out_named : size);
            EXPECT_EQ(r.err, destination.named ? row.err_named : row.err_unnamed);
            EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr ");
        }
    }
}

TEST_F(CliSafety, LinksAndPermissionBits) {
    for (const Destination& destination : destinations()) {
        SCOPED_TRACE(destination.name);
        TempDir here;
        auto at = [&](const std::string& name) { return here.file(name); };
        write_file(at("g.hdr"), small_header());
        write_file(at("g.dem"), small_grid());
        ::mkdir(at("real").c_str(), 0755);
        write_file(at("real/target.tga"), earlier_image());
        ASSERT_EQ(::chmod(at("real/target.tga").c_str(), 0604), 0);
        ASSERT_EQ(::symlink("real/target.tga", at("pic.tga").c_str()), 0);
        write_file(at("kept.tga"), earlier_image());
        ASSERT_EQ(::chmod(at("kept.tga").c_str(), 0664), 0);
        ASSERT_EQ(::link(at("kept.tga").c_str(), at("kept-too.tga").c_str()), 0);
        struct Row { const char* name; const char* image; const char* written; mode_t mode; };
        const Row rows[] = {
            {"new image: 0666 less the umask", "new.tga", "new.tga", 0640},
            {"replaced image keeps its bits", "kept.tga", "kept.tga", 0664},
            {"link stays, its target is replaced", "pic.tga", "real/target.tga", 0604},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", row.image}, here.path, "\n", Input::text,
                                          "umask 027; " + destination.shell_prefix());
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, raw_log(3, 2));
            EXPECT_EQ(read_file(at(row.written)), small_raw_image());
            EXPECT_EQ(bits(at(row.written)), row.mode);
        }
        const Listing after = listing(here.path);
        EXPECT_EQ(names(after), "g.dem g.hdr kept-too.tga kept.tga new.tga pic.tga real ");
        EXPECT_EQ(after.at("pic.tga").content, "-> real/target.tga");
        // Another hard link to the replaced image keeps the old bytes.
        EXPECT_EQ(after.at("kept-too.tga").content, earlier_image());
        EXPECT_EQ(names(listing(at("real"))), "target.tga ");
    }
}

// A RAW image is told by its name: one reached through a link to a file of
// another name is judged by the name given, at the start and again right
// before the rename, for one image and for a tile of a set.
TEST_F(CliSafety, RawImageBehindALinkIsReplacedThroughIt) {
    std::string raw_le = small_grid();
    for (std::size_t i = 0; i + 1 < raw_le.size(); i += 2) std::swap(raw_le[i], raw_le[i + 1]);
    raw_le[4] = raw_le[5] = 0;  // no data is level 0
    // The file behind the link in a folder of its own, which is no input.
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    struct Row { const char* name; std::vector<std::string> args; const char* link; std::string written; };
    const Row rows[] = {
        {"one image", {"-y", "-q", "-h", "g.hdr", "g.dem", "heights.r16"}, "heights.r16", raw_le},
        // Tiles of 2 x 2 from the 3 x 2 grid: the first holds columns 1 and 2.
        {"a tile", {"-y", "-q", "-t", "2", "-h", "g.hdr", "g.dem", "h.r16"}, "h_x0_y0.r16",
         raw_le.substr(0, 4) + raw_le.substr(6, 4)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(path("real/data.bin"), std::string(row.written.size(), '\x01'));
        ASSERT_EQ(::symlink("real/data.bin", path(row.link).c_str()), 0);
        const ToolResult r = run_tool(row.args, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path("real/data.bin")), row.written);
        struct stat info;
        EXPECT_EQ(::lstat(path(row.link).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        ::unlink(path(row.link).c_str());
        ::unlink(path("real/data.bin").c_str());
        ::unlink(path("h_x1_y0.r16").c_str());
    }
}

TEST_F(CliSafety, ClosedStandardDescriptorsGiveTheExactImage) {
    struct Row { const char* name; const char* prefix; Input input; std::string out, err; };
    const Row rows[] = {
        {"standard input closed", "", Input::closed, size_report(3, 2), raw_log(3, 2)},
        {"output and error closed", "exec >&- 2>&-;", Input::text, "", ""},
        {"input and output closed", "exec >&-;", Input::closed, "", raw_log(3, 2)},
        {"all three closed", "exec >&- 2>&-;", Input::closed, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(path("out.tga").c_str());
        const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", "out.tga"}, dir.path, "n\n1\n1\n1\n1\n", row.input,
                                      row.prefix);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        // A closed input answers like an empty one: the whole grid. An open
        // one answers with a 1 x 1 rectangle.
        EXPECT_EQ(read_file(path("out.tga")),
                  row.input == Input::closed ? small_raw_image() : tga_header(1, 1) + hex("00 02 01"));
        EXPECT_EQ(read_file(path("g.dem")), small_grid());
    }
}

TEST_F(CliSafety, GridOnStandardInputAfterTheAnswers) {
    // The answers and then the grid, through one pipe, as
    // { echo y; cat g.dem; } | elevpack -h g.hdr /dev/stdin out.tga
    struct Row { const char* name; std::string answers; std::string image; std::string out; long width; };
    const Row rows[] = {
        {"whole grid", "y\n", small_raw_image(), size_report(3, 2), 3},
        {"rectangle", "n\n2\n3\n1\n2\n", tga_header(2, 2) + hex("00 04 03  00 00 00  00 06 05  00 2C 01"),
         size_report(3, 2) + rectangle_prompts(3, 2), 2},
    };
    // Through a pipe, and from a regular file (< answers-and-grid), where
    // opening /dev/stdin starts a new read position at the file's start.
    const std::pair<const char*, const char*> sources[] = {{"pipe", "cat |"}, {"regular file", ""}};
    for (const auto& source : sources) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", " + source.first);
            const ToolResult r = run_tool({"-h", "g.hdr", "/dev/stdin", "out.tga"}, dir.path,
                                          row.answers + small_grid(), Input::text, source.second);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, raw_log(row.width, 2));
            EXPECT_EQ(r.out, row.out);
            EXPECT_EQ(read_file(path("out.tga")), row.image);
        }
    }
}

TEST_F(CliSafety, ImageOnStandardOutputHoldsTheImageAlone) {
    // elevpack -h g.hdr g.dem /dev/stdout | cat > p.tga
    Child child = start({"-h", "g.hdr", "g.dem", "/dev/stdout"}, dir.path);
    send(child, "y\n");
    EXPECT_EQ(finish(child), 0);
    EXPECT_EQ(child.out_text, small_raw_image());
    EXPECT_EQ(child.err_text, size_report(3, 2) + raw_log(3, 2));

    // Standard output on a file, named as /dev/stdout.
    const ToolResult r = run_tool({"-h", "g.hdr", "g.dem", "/dev/stdout"}, dir.path, "n\n1\n3\n1\n2\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, small_raw_image());
    EXPECT_EQ(r.err, size_report(3, 2) + rectangle_prompts(3, 2) + raw_log(3, 2));

    // Standard output appending to an earlier file, or open for reading and
    // writing: a run that fails leaves that file as it was.
    for (const char* redirect : {"exec >>good.tga;", "exec 1<>good.tga;"}) {
        SCOPED_TRACE(redirect);
        write_file(path("good.tga"), earlier_image());
        const ToolResult failed = run_tool({"-h", "g.hdr", "g.dem", "/dev/stdout"}, dir.path, "n\n9\n9\n9\n9\n",
                                           Input::text, redirect);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err, size_report(3, 2) + rectangle_prompts(3, 2) +
                                  "ERROR in start column range [ 1 <= start column <=3]\n");
        EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr good.tga ");
    }
    ::unlink(path("good.tga").c_str());

    // /dev/null as the image and as standard output is not one stream: the
    // prompts stay on standard output.
    const ToolResult null =
        run_tool({"-h", "g.hdr", "g.dem", "/dev/null"}, dir.path, "\n", Input::text, "exec >/dev/null;");
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.out, "");
    EXPECT_EQ(null.err, raw_log(3, 2));
}

TEST_F(CliSafety, ConcurrentRunsOnOneNameLeaveOneWholeImage) {
    // Run B starts first and stops halfway, waiting for the rest of its grid
    // on a pipe; run A converts the same grid normalised from start to end;
    // then B finishes. The name holds A's whole image in between, and B's
    // whole image at the end.
    const int columns = 200, rows = 100;
    write_file(path("m.hdr"), "NCOLS 200\nNROWS 100\nNODATA -9999\n");
    std::vector<std::int32_t> samples(columns * rows);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>(i * 7 % 4000);
    const std::string grid = grid_bytes(samples);
    write_file(path("m.dem"), grid);
    ASSERT_EQ(::mkfifo(path("m.pipe").c_str(), 0644), 0);
    // Raw keeps each sample; -n maps 0..3999 to v x 16 + 1.
    std::string raw = tga_header(columns, rows), normalised = raw;
    for (std::int32_t v : samples) {
        raw += std::string{'\0', static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
        const std::int32_t w = v * 16 + 1;
        normalised += std::string{'\0', static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)};
    }

    for (const Destination& destination : destinations()) {
        SCOPED_TRACE(destination.name);
        ::unlink(path("same.tga").c_str());
        Child b = start({"-h", "m.hdr", "m.pipe", "same.tga"}, dir.path, destination);
        const int feed = ::open(path("m.pipe").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        send(b, "\n");
        const std::size_t half = grid.size() / 2;
        ASSERT_EQ(::write(feed, grid.data(), half), static_cast<ssize_t>(half));
        for (int waited = 0; waited < 500; ++waited) {  // until B has taken it
            int queued = 0;
            if (::ioctl(feed, FIONREAD, &queued) != 0 || queued == 0) break;
            ::usleep(10000);
        }
        ::usleep(100000);

        const ToolResult a = run_tool({"-n", "-h", "m.hdr", "m.dem", "same.tga"}, dir.path, "\n", Input::text,
                                      destination.shell_prefix());
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_TRUE(read_file(path("same.tga")) == normalised);
        EXPECT_EQ(hidden_entries(dir.path), destination.named ? 1u : 0u);  // B's, still going

        ASSERT_EQ(::write(feed, grid.data() + half, grid.size() - half), static_cast<ssize_t>(grid.size() - half));
        ::close(feed);
        EXPECT_EQ(finish(b), 0) << b.err_text;
        EXPECT_EQ(b.err_text, raw_log(columns, rows));
        EXPECT_TRUE(read_file(path("same.tga")) == raw);
        EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr m.dem m.hdr m.pipe same.tga ");
    }
}

// SIGKILL cannot be caught: with the unnamed temporary, a process killed
// outright during the pass leaves nothing, and a new image is linked straight
// to its name at the end, so there is no moment with a hidden file either.
TEST_F(CliSafety, KilledOutrightLeavesNothingWithTheUnnamedTemporary) {
    write_large_grid(path("big.dem"), path("big.hdr"));
    for (const bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "over an earlier image" : "new image");
        ::unlink(path("out.tga").c_str());
        if (earlier) write_file(path("out.tga"), earlier_image());
        const Listing before = listing(dir.path);
        Child child = start({"-h", "big.hdr", "big.dem", "out.tga"}, dir.path);
        send(child, "\n");
        read_until(child, true, "Starting conversion...\n");
        ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
        EXPECT_EQ(finish(child), 128 + SIGKILL);
        EXPECT_EQ(listing(dir.path), before) << names(listing(dir.path));
    }
}

// The run holds its image's folder by a descriptor: renamed during the run,
// the folder gets the image (or, after a stop, keeps nothing of the run), and
// nothing appears under its old name.
TEST_F(CliSafety, FolderRenamedDuringTheRun) {
    ASSERT_EQ(::mkfifo(path("g.pipe").c_str(), 0644), 0);
    for (const Destination& destination : destinations()) {
        for (const bool stopped : {false, true}) {
            SCOPED_TRACE(std::string(destination.name) + (stopped ? ", stopped" : ", complete"));
            ::mkdir(path("before").c_str(), 0755);
            write_file(path("before/kept"), "kept");
            Child child = start({"-h", "g.hdr", "g.pipe", "before/out.tga"}, dir.path, destination);
            const int feed = ::open(path("g.pipe").c_str(), O_WRONLY);
            ASSERT_GE(feed, 0);
            send(child, "\n");
            read_until(child, true, "Starting conversion...\n");
            ASSERT_EQ(::rename(path("before").c_str(), path("after").c_str()), 0);
            if (stopped) {
                ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
                EXPECT_EQ(finish(child), 128 + SIGTERM);
                EXPECT_EQ(names(listing(path("after"))), "kept ");
            } else {
                ASSERT_EQ(::write(feed, small_grid().data(), small_grid().size()), 12);
                EXPECT_EQ(finish(child), 0) << child.err_text;
                EXPECT_EQ(names(listing(path("after"))), "kept out.tga ");
                EXPECT_EQ(read_file(path("after/out.tga")), small_raw_image());
            }
            ::close(feed);
            EXPECT_FALSE(file_exists(path("before")));
            ::unlink(path("after/out.tga").c_str());
            ::unlink(path("after/kept").c_str());
            ::rmdir(path("after").c_str());
        }
    }
}

// Right before the rename, the name is checked again: what was put there
// during the run and is not an image is not replaced, and the run says so;
// neither is the earlier image once it was written over, nor anything that is
// not a regular file (a link, a FIFO, a folder).
TEST_F(CliSafety, FilePutAtTheNameDuringTheRunIsKept) {
    ASSERT_EQ(::mkfifo(path("g.pipe").c_str(), 0644), 0);
    const std::string not_an_image = "Error: output file out.tga exists and is not a TGA image\n";
    struct Row {
        const char* name;
        std::function<void()> put;
        std::string error;             // what follows the log up to "Starting conversion..."
        std::function<void()> check;   // what the name holds afterwards
    };
    const auto text_at_name = [&] { EXPECT_EQ(read_file(path("out.tga")), "notes written meanwhile\n"); };
    const auto mode_at_name = [&] {
        struct stat info;
        EXPECT_EQ(::lstat(path("out.tga").c_str(), &info), 0);
        return info.st_mode & S_IFMT;
    };
    std::vector<Row> rows = {
        {"a new file that is no image",
         [&] {
             ::unlink(path("out.tga").c_str());
             write_file(path("out.tga"), "notes written meanwhile\n");
         },
         not_an_image, text_at_name},
        {"the file at the name written over",
         [&] { write_file(path("out.tga"), "notes written meanwhile\n"); }, not_an_image, text_at_name},
        {"a FIFO",
         [&] {
             ::unlink(path("out.tga").c_str());
             ASSERT_EQ(::mkfifo(path("out.tga").c_str(), 0644), 0);
         },
         not_an_image, [&] { EXPECT_EQ(mode_at_name(), static_cast<mode_t>(S_IFIFO)); }},
        {"a symbolic link to an image",
         [&] {
             write_file(path("other.tga"), earlier_image());
             ::unlink(path("out.tga").c_str());
             ASSERT_EQ(::symlink("other.tga", path("out.tga").c_str()), 0);
         },
         not_an_image,
         [&] {
             EXPECT_EQ(mode_at_name(), static_cast<mode_t>(S_IFLNK));
             EXPECT_EQ(read_file(path("other.tga")), earlier_image());
             ::unlink(path("other.tga").c_str());
         }},
        {"a folder",
         [&] {
             ::unlink(path("out.tga").c_str());
             ASSERT_EQ(::mkdir(path("out.tga").c_str(), 0755), 0);
         },
         "Error writing output file out.tga\nReason: Is a directory\n",
         [&] { EXPECT_EQ(mode_at_name(), static_cast<mode_t>(S_IFDIR)); }},
    };
    // A block device node of its own (the loop driver's major number), where
    // this run may make one.
    const auto block_device = [&] { return ::mknod(path("out.tga").c_str(), S_IFBLK | 0600, makedev(7, 251)) == 0; };
    if (block_device()) {
        ::unlink(path("out.tga").c_str());
        rows.push_back({"a block device",
                        [&] {
                            ::unlink(path("out.tga").c_str());
                            ASSERT_TRUE(block_device());
                        },
                        "Error: output file out.tga is a block device\n",
                        [&] { EXPECT_EQ(mode_at_name(), static_cast<mode_t>(S_IFBLK)); }});
    }
    for (const Destination& destination : destinations()) {
        for (const Row& row : rows) {
            for (const bool earlier : {false, true}) {
                SCOPED_TRACE(std::string(row.name) + ", " + destination.name +
                             (earlier ? ", over an earlier image" : ", new image"));
                ::unlink(path("out.tga").c_str());
                ::rmdir(path("out.tga").c_str());
                if (earlier) write_file(path("out.tga"), earlier_image());
                Child child = start({"-h", "g.hdr", "g.pipe", "out.tga"}, dir.path, destination);
                const int feed = ::open(path("g.pipe").c_str(), O_WRONLY);
                ASSERT_GE(feed, 0);
                send(child, "\n");
                read_until(child, true, "Starting conversion...\n");
                row.put();
                ASSERT_EQ(::write(feed, small_grid().data(), small_grid().size()), 12);
                ::close(feed);
                EXPECT_EQ(finish(child), 1);
                EXPECT_EQ(child.err_text, raw_log(3, 2).substr(0, raw_log(3, 2).size() - 6) + row.error);
                row.check();
                EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr g.pipe out.tga ");
            }
        }
    }
    // An image put there meanwhile is replaced, like one there from the start.
    ::rmdir(path("out.tga").c_str());
    ::unlink(path("out.tga").c_str());
    Child child = start({"-h", "g.hdr", "g.pipe", "out.tga"}, dir.path);
    const int feed = ::open(path("g.pipe").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    send(child, "\n");
    read_until(child, true, "Starting conversion...\n");
    write_file(path("out.tga"), small_raw_image().substr(0, 18) + std::string(18, '\x7F'));
    ASSERT_EQ(::write(feed, small_grid().data(), small_grid().size()), 12);
    ::close(feed);
    EXPECT_EQ(finish(child), 0) << child.err_text;
    EXPECT_EQ(read_file(path("out.tga")), small_raw_image());
    EXPECT_EQ(names(listing(dir.path)), "g.dem g.hdr g.pipe out.tga ");
}

// Written in place (standard output redirected to an empty file), a run that
// fails or is stopped keeps what it wrote and gives back the space it
// reserved for the whole image.
TEST_F(CliSafety, InPlaceRunThatFailsReleasesItsReservation) {
    write_file(path("wide.hdr"), "NCOLS 2000\nNROWS 2000\n");  // 12,000,018 image bytes
    ASSERT_EQ(::mkfifo(path("g.pipe").c_str(), 0644), 0);
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "failed");
        write_file(path("in-place.tga"), "");
        const int out = ::open(path("in-place.tga").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(out, 0);
        int in[2], err[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(err), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::chdir(dir.path.c_str()) != 0) _exit(127);
            ::dup2(in[0], 0);
            ::dup2(out, 1);
            ::dup2(err[1], 2);
            const std::string tool = tool_path();
            ::execl(tool.c_str(), tool.c_str(), "-y", "-h", "wide.hdr", "g.pipe", "/dev/stdout",
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(err[1]);
        ::close(out);
        const int feed = ::open(path("g.pipe").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        // Some rows, then wait until the conversion has them.
        const std::string rows(2000 * 2 * 300, '\x01');
        ASSERT_EQ(::write(feed, rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
        std::string err_text;
        char buffer[4096];
        while (err_text.find("Starting conversion...\n") == std::string::npos) {
            const ssize_t got = ::read(err[0], buffer, sizeof buffer);
            if (got <= 0) break;
            err_text.append(buffer, static_cast<std::size_t>(got));
        }
        if (stopped) {
            for (int waited = 0; waited < 500; ++waited) {  // until the rows are taken
                int queued = 0;
                if (::ioctl(feed, FIONREAD, &queued) != 0 || queued == 0) break;
                ::usleep(10000);
            }
            ::usleep(100000);
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
        }
        ::close(feed);  // the grid ends early
        ::close(in[1]);
        for (ssize_t got; (got = ::read(err[0], buffer, sizeof buffer)) > 0;) err_text.append(buffer, got);
        ::close(err[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (stopped) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
            EXPECT_NE(err_text.find("Error reading input file g.pipe\n"), std::string::npos) << err_text;
        }
        struct stat info;
        ASSERT_EQ(::stat(path("in-place.tga").c_str(), &info), 0);
        // What was written stays; the 12 MB reserved for the rest are gone.
        EXPECT_LE(info.st_size, 2000LL * 3 * 300 + 18);
        EXPECT_LE(info.st_blocks * 512LL, info.st_size + (1 << 20)) << "allocated " << info.st_blocks * 512LL;
    }
}

// Standard output appending to a file whose path is long: the link behind
// /dev/stdout is read whatever its length.
TEST_F(CliSafety, LongPathBehindStandardOutput) {
    const std::string folder = std::string(200, 'f');
    ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
    const std::string image = folder + "/" + std::string(60, 'i') + ".tga";
    ASSERT_GT(path(image).size(), 268u);
    write_file(path(image), earlier_image());
    const ToolResult r = run_tool({"-y", "-h", "g.hdr", "g.dem", "/dev/stdout"}, dir.path, "", Input::text,
                                  "exec >>'" + image + "';");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, size_report(3, 2).substr(0, 32) + raw_log(3, 2));
    EXPECT_EQ(read_file(path(image)), small_raw_image());
}

}  // namespace

namespace {

TEST_F(CliSafety, StopDuringATileSetLeavesTheFolderAsItWas) {
    // 200 x 400 samples in tiles of 33, from a pipe: once the first 64 KiB
    // piece of the grid is in (163 rows), four rows of 7 tiles are closed and
    // wait under hidden names (with -w, each with its sidecar), and the next
    // rows of tiles are open. A stop then leaves none of them, and the
    // earlier set of those names stays.
    write_file(path("n.hdr"), "NCOLS 200\nNROWS 400\nNODATA -9999\n");
    std::vector<std::int32_t> samples;
    for (int i = 0; i < 200 * 400; ++i) samples.push_back(100 + i % 3001);
    const std::string grid = grid_bytes(samples);
    for (const Destination& destination : destinations()) {
        for (const bool sidecars : {false, true}) {
            for (const bool earlier : {true, false}) {
                SCOPED_TRACE(std::string(destination.name) + (sidecars ? ", -w" : "") +
                             (earlier ? ", over an earlier set" : ", a new set"));
                for (int y = 0; y < 13; ++y) {
                    for (int x = 0; x < 7; ++x) {
                        const std::string tile =
                            path("t_x" + std::to_string(x) + "_y" + std::to_string(y) + ".tga");
                        if (earlier) {
                            write_file(tile, earlier_image());
                        } else {
                            ::unlink(tile.c_str());
                        }
                        if (earlier && sidecars) {
                            write_file(tile + ".json", "{\"elevpack\": \"0.90\"}\n");
                        } else {
                            ::unlink((tile + ".json").c_str());
                        }
                    }
                }
                const Listing before = listing(dir.path);
                ASSERT_EQ(::mkfifo(path("n.pipe").c_str(), 0644), 0);
                std::vector<std::string> args = {"-h", "n.hdr", "-y", "-t", "33", "n.pipe", "t.tga"};
                if (sidecars) args.insert(args.begin(), "-w");
                Child child = start(args, dir.path, destination);
                const int feed = ::open(path("n.pipe").c_str(), O_WRONLY);
                ASSERT_GE(feed, 0);
                read_until(child, true, "Starting conversion...\n");
                const std::size_t part = 100000;
                for (std::size_t done = 0; done < part;) {
                    const ssize_t n = ::write(feed, grid.data() + done, part - done);
                    ASSERT_GT(n, 0);
                    done += static_cast<std::size_t>(n);
                }
                // Until the finished rows of tiles wait under their hidden names.
                const std::size_t waiting = sidecars ? 56 : 28;
                for (int wait = 0; wait < 500 && hidden_entries(dir.path) < waiting; ++wait) ::usleep(10000);
                EXPECT_GE(hidden_entries(dir.path), waiting);
                ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
                EXPECT_EQ(finish(child), 128 + SIGTERM);
                ::close(feed);
                ::unlink(path("n.pipe").c_str());
                const Listing after = listing(dir.path);
                EXPECT_EQ(names(after), names(before));
                EXPECT_TRUE(after == before);
            }
        }
    }
}

}  // namespace

namespace {

// Every kind of output shares one commit: whichever of a run's files fails
// to take its name (the image, its sidecar, a tile, a tile's sidecar, from a
// raw grid's region or from a window read as numbers), every earlier file
// is back under its name and nothing of the run stays.
TEST_F(CliSafety, AFailedRenameKeepsTheEarlierOutputsOfEveryKind) {
    write_file(path("placed.hdr"), std::string(small_header()) + "ULXMAP 0.5\nULYMAP 1.5\nXDIM 1\nYDIM 1\n");
    const std::string png = hex("89 50 4E 47 0D 0A 1A 0A") + "an earlier PNG";
    const std::string side = "{\"elevpack\": \"0.90\"}\n";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* failing;
        std::vector<std::pair<std::string, std::string>> earlier;
    };
    const std::vector<std::string> past_edges = {"-h", "placed.hdr", "-g", "0", "-1", "5", "2"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.begin(), b.begin(), b.end());
        return a;
    };
    const Row rows[] = {
        {"an image", {"-h", "g.hdr", "-y", "g.dem", "o.tga"}, "o.tga", {{"o.tga", earlier_image()}}},
        {"an image with its sidecar, the image failing", {"-w", "-h", "g.hdr", "-y", "g.dem", "o.png"}, "o.png",
         {{"o.png", png}, {"o.png.json", side}}},
        {"an image with its sidecar, the sidecar failing", {"-w", "-h", "g.hdr", "-y", "g.dem", "o.png"},
         "o.png.json", {{"o.png", png}, {"o.png.json", side}}},
        {"a tile set with its sidecars, a sidecar failing", {"-w", "-h", "g.hdr", "-y", "-t", "2", "g.dem", "t.tga"},
         "_x1_y0.tga.json",
         {{"t_x0_y0.tga", earlier_image()}, {"t_x1_y0.tga", earlier_image()}, {"t_x1_y0.tga.json", side}}},
        {"a resampled window past the grid's edges, with its sidecar", with({"-w", "-r", "7", "4", "g.dem", "o.tga"},
         past_edges), "o.tga", {{"o.tga", earlier_image()}, {"o.tga.json", side}}},
        {"tiles of a window past the grid's edges", with({"-t", "3", "g.dem", "t.tga"}, past_edges), "_x1_y0.tga",
         {{"t_x0_y0.tga", earlier_image()}, {"t_x1_y0.tga", earlier_image()}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& file : row.earlier) write_file(path(file.first), file.second);
        const Listing before = listing(dir.path);
        const std::string prefix = std::string("export ELEVPACK_FAIL_RENAME_TO='") + row.failing + "' LD_PRELOAD='" +
                                   FAIL_TILE_RENAME_LIBRARY +
                                   "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\";";
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "-q");
        const ToolResult r = run_tool(args, dir.path, "", Input::text, prefix);
        EXPECT_EQ(r.status, 1);
        const std::string failed = std::string(row.failing).front() == '_' ? "t" + std::string(row.failing)
                                                                             : std::string(row.failing);
        const std::string tail = "Error writing output file " + failed + "\nReason: Input/output error\n";
        EXPECT_GE(r.err.size(), tail.size());
        if (r.err.size() >= tail.size()) {
            EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
        }
        const Listing after = listing(dir.path);
        EXPECT_EQ(names(after), names(before));
        EXPECT_TRUE(after == before);
        for (const auto& file : row.earlier) ::unlink(path(file.first).c_str());
    }
}

TEST_F(CliSafety, AFailedRenameInATileSetPutsTheEarlierSetBack) {
    // The second tile's rename fails once the first tile (and with -w the
    // sidecars before it) has its name: each must give the name back to the
    // earlier file, and nothing of the run may stay, over an earlier set or
    // none.
    for (const Destination& destination : destinations()) {
        for (const bool sidecars : {false, true}) {
            for (const bool earlier : {true, false}) {
                SCOPED_TRACE(std::string(destination.name) + (sidecars ? ", -w" : "") +
                             (earlier ? ", over an earlier set" : ", a new set"));
                for (const std::string tile : {"t_x0_y0.tga", "t_x1_y0.tga"}) {
                    if (earlier) {
                        write_file(path(tile), earlier_image());
                    } else {
                        ::unlink(path(tile).c_str());
                    }
                    if (earlier && sidecars) {
                        write_file(path(tile + ".json"), "{\"elevpack\": \"0.90\"}\n");
                    } else {
                        ::unlink(path(tile + ".json").c_str());
                    }
                }
                const Listing before = listing(dir.path);
                Destination failing = destination;
                failing.preload = std::string(FAIL_TILE_RENAME_LIBRARY) + (destination.preload.empty() ? "" : ":") +
                                  destination.preload;
                std::vector<std::string> args = {"-h", "g.hdr", "-y", "-t", "2", "g.dem", "t.tga"};
                if (sidecars) args.insert(args.begin(), "-w");
                const ToolResult r = run_tool(args, dir.path, "", Input::text, failing.shell_prefix());
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "Scaling coefficent is 1 \nWriting 2 x 1 TGA tiles of 2 x 2 pixels\n"
                                 "Starting conversion...\nError writing output file t_x1_y0.tga\n"
                                 "Reason: Input/output error\n");
                const Listing after = listing(dir.path);
                EXPECT_EQ(names(after), names(before));
                EXPECT_TRUE(after == before);
            }
        }
    }
}

// A file put at a tile's sidecar name while the run waits for its grid: a
// folder is found when the tile's sidecar is made, a text at the commit,
// which does not replace it; either
// way no tile of the run stays and the earlier set is kept.
TEST_F(CliSafety, TileSidecarNameTakenDuringTheRun) {
    ASSERT_EQ(::mkfifo(path("g.pipe").c_str(), 0644), 0);
    struct Case { const char* name; bool folder; std::string err; };
    const Case cases[] = {
        {"a folder", true, "Error opening output file t_x1_y0.tga.json\nReason: Is a directory\n"},
        {"a text", false, "Error: output file t_x1_y0.tga.json exists and is not an elevpack sidecar\n"},
    };
    for (const Destination& destination : destinations()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(destination.name) + ", " + c.name);
            for (const std::string tile : {"t_x0_y0.tga", "t_x1_y0.tga"}) {
                write_file(path(tile), earlier_image());
                write_file(path(tile + ".json"), "{\"elevpack\": \"0.90\"}\n");
            }
            ::unlink(path("t_x1_y0.tga.json").c_str());
            Child child = start({"-w", "-h", "g.hdr", "-y", "-t", "2", "g.pipe", "t.tga"},
                                dir.path, destination);
            const int feed = ::open(path("g.pipe").c_str(), O_WRONLY);
            ASSERT_GE(feed, 0);
            read_until(child, true, "Starting conversion...\n");
            if (c.folder) {
                ASSERT_EQ(::mkdir(path("t_x1_y0.tga.json").c_str(), 0755), 0);
                write_file(path("t_x1_y0.tga.json/kept"), "kept");
            } else {
                write_file(path("t_x1_y0.tga.json"), "notes\n");
            }
            const Listing before = listing(dir.path);
            ASSERT_EQ(::write(feed, small_grid().data(), small_grid().size()), 12);
            ::close(feed);
            EXPECT_EQ(finish(child), 1);
            EXPECT_EQ(child.err_text, "Scaling coefficent is 1 \nWriting 2 x 1 TGA tiles of 2 x 2 pixels\n"
                                      "Starting conversion...\n" + c.err);
            const Listing after = listing(dir.path);
            EXPECT_EQ(names(after), names(before));
            EXPECT_TRUE(after == before);
            if (c.folder) {
                EXPECT_EQ(read_file(path("t_x1_y0.tga.json/kept")), "kept");
                ::unlink(path("t_x1_y0.tga.json/kept").c_str());
                ::rmdir(path("t_x1_y0.tga.json").c_str());
            } else {
                EXPECT_EQ(read_file(path("t_x1_y0.tga.json")), "notes\n");
            }
        }
    }
}

}  // namespace

namespace {

// The 7 x 13 tiles of 33 from the 200 x 400 grid of the test above, with -w,
// read from the FIFO n.pipe: fed part of the grid, the run waits for more
// with its finished rows of tiles under hidden names.
struct TileSetOnAPipe {
    std::string grid;
    TileSetOnAPipe() {
        std::vector<std::int32_t> samples;
        for (int i = 0; i < 200 * 400; ++i) samples.push_back(100 + i % 3001);
        grid = grid_bytes(samples);
    }
    static std::vector<std::string> args(const std::string& grid_name) {
        return {"-w", "-h", "n.hdr", "-y", "-t", "33", grid_name, "t.tga"};
    }
    // Started and fed `part` bytes; `feed` stays open.
    Child start_fed(const std::string& folder, const Destination& destination, std::size_t part, int& feed) const {
        Child child = start(args("n.pipe"), folder, destination);
        feed = ::open((folder + "/n.pipe").c_str(), O_WRONLY);
        read_until(child, true, "Starting conversion...\n");
        for (std::size_t done = 0; feed >= 0 && done < part;) {
            const ssize_t n = ::write(feed, grid.data() + done, part - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return child;
    }
    void feed_rest(int feed, std::size_t from) const {
        for (std::size_t done = from; done < grid.size();) {
            const ssize_t n = ::write(feed, grid.data() + done, grid.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
        ::close(feed);
    }
    // Until the run has taken the first whole 64 KiB piece of those bytes
    // (163 rows): the first five rows of tiles and their sidecars wait under
    // hidden names, and with the named temporary the seven tiles of the sixth
    // row, being written, are hidden files too.
    // `others`: hidden files that were there before.
    static void wait_for_parked(const std::string& folder, const Destination& destination, std::size_t others) {
        const std::size_t parked = others + (destination.named ? 77 : 70);
        for (int wait = 0; wait < 500 && hidden_entries(folder) < parked; ++wait) ::usleep(10000);
        EXPECT_EQ(hidden_entries(folder), parked);
    }
};

const char* const padded_tiles_warning =
    "Warning: 200 x 400 pixels do not fill tiles of 33; the last ones are padded with no-data; -r 225 417 fills "
    "them\n";

std::string whole_set_log(const std::string& removed) {
    return std::string(padded_tiles_warning) + "Scaling coefficent is 1 \n" + removed +
           "Writing 7 x 13 TGA tiles of 33 x 33 pixels\nStarting conversion...\nDone!\n";
}

std::set<std::string> hidden_names(const std::string& folder) {
    std::set<std::string> hidden;
    for (const std::string& name : entries(folder))
        if (name[0] == '.') hidden.insert(name);
    return hidden;
}

// SIGKILL in the middle of a tile set leaves its finished tiles and their
// sidecars under hidden names (no handler runs). The next run of the same
// set removes them, and says how many, before it makes a file: but never one
// a live process holds under its flock, nor any name but the set's own
// temporaries. Its tiles are those of a run in an empty folder.
TEST_F(CliSafety, ANextRunOfATileSetRemovesWhatAKilledOneLeft) {
    write_file(path("n.hdr"), "NCOLS 200\nNROWS 400\nNODATA -9999\n");
    const TileSetOnAPipe set;
    TempDir clean;
    write_file(clean.file("n.hdr"), read_file(path("n.hdr")));
    write_file(clean.file("n.pipe"), set.grid);  // the same name, as a plain file
    const ToolResult reference = run_tool(TileSetOnAPipe::args("n.pipe"), clean.path);
    ASSERT_EQ(reference.status, 0) << reference.err;
    ::unlink(clean.file("n.pipe").c_str());
    Listing expected = listing(clean.path);
    ASSERT_EQ(expected.size(), 1u + 2 * 91);
    // Near misses of the set's temporaries: another length, a tile outside
    // the set, the set's image's own name, another image, a character the
    // temporaries never have.
    const std::vector<std::string> near_misses = {".t_x0_y0.tga.ABCDE", ".t_x0_y0.tga.ABCDEFG", ".t_x7_y0.tga.ABCDEF",
                                                  ".t_x0_y13.tga.json.ABCDEF", ".t.tga.ABCDEF", ".u_x0_y0.tga.ABCDEF",
                                                  ".t_x0_y0.tga.AB-DEF", "t_x0_y0.tga.ABCDEF.tmp"};
    for (const std::string& name : near_misses) {
        write_file(path(name), "not the tool's\n");
        expected[name] = listing(dir.path)[name];
    }
    for (const Destination& destination : destinations()) {
        SCOPED_TRACE(destination.name);
        ASSERT_EQ(::mkfifo(path("n.pipe").c_str(), 0644), 0);
        int feed = -1;
        const std::size_t others = hidden_names(dir.path).size();
        Child killed = set.start_fed(dir.path, destination, 100000, feed);
        ASSERT_GE(feed, 0);
        TileSetOnAPipe::wait_for_parked(dir.path, destination, others);
        ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
        EXPECT_EQ(finish(killed), 128 + SIGKILL);
        ::close(feed);
        std::set<std::string> left = hidden_names(dir.path);
        for (const std::string& name : near_misses) left.erase(name);
        ASSERT_EQ(left.size(), destination.named ? 77u : 70u);

        // One of them held by a live process (here the test): it stays.
        const std::string held = *left.begin();
        const std::string held_bytes = read_file(path(held));
        const int lock = ::open(path(held).c_str(), O_RDONLY);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        Child next = start(TileSetOnAPipe::args("n.pipe"), dir.path, destination);
        feed = ::open(path("n.pipe").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        set.feed_rest(feed, 0);
        EXPECT_EQ(finish(next), 0);
        EXPECT_EQ(next.out_text, ".DEM file width = 200, height = 400\n");
        EXPECT_EQ(next.err_text, whole_set_log("Warning: removed " + std::to_string(left.size() - 1) +
                                               " hidden files that a killed run of this tile set left\n"));
        Listing after = listing(dir.path);
        ASSERT_EQ(after.count(held), 1u);
        EXPECT_EQ(after[held].content, held_bytes);
        after.erase(held);
        after.erase("n.pipe");
        after.erase("g.dem");
        after.erase("g.hdr");
        EXPECT_EQ(names(after), names(expected));
        EXPECT_TRUE(after == expected);

        // Let go, it is a killed run's like the others.
        ::close(lock);
        Child last = start(TileSetOnAPipe::args("n.pipe"), dir.path, destination);
        feed = ::open(path("n.pipe").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        set.feed_rest(feed, 0);
        EXPECT_EQ(finish(last), 0);
        EXPECT_EQ(last.out_text, ".DEM file width = 200, height = 400\n");
        EXPECT_EQ(last.err_text,
                  whole_set_log("Warning: removed 1 hidden files that a killed run of this tile set left\n"));
        after = listing(dir.path);
        after.erase("n.pipe");
        after.erase("g.dem");
        after.erase("g.hdr");
        EXPECT_EQ(names(after), names(expected));
        EXPECT_TRUE(after == expected);
        ::unlink(path("n.pipe").c_str());
    }
}

// While a run of the set waits with its finished tiles under hidden names,
// another run of the same set in that folder removes none of them (nor says
// it did), and the first one then finishes whole.
TEST_F(CliSafety, ALiveTileSetKeepsItsWaitingTilesFromAnotherRun) {
    write_file(path("n.hdr"), "NCOLS 200\nNROWS 400\nNODATA -9999\n");
    const TileSetOnAPipe set;
    write_file(path("n.dem"), set.grid);
    for (const Destination& destination : destinations()) {
        SCOPED_TRACE(destination.name);
        ASSERT_EQ(::mkfifo(path("n.pipe").c_str(), 0644), 0);
        int feed = -1;
        Child waiting = set.start_fed(dir.path, destination, 100000, feed);
        ASSERT_GE(feed, 0);
        TileSetOnAPipe::wait_for_parked(dir.path, destination, 0);
        const std::set<std::string> parked = hidden_names(dir.path);
        Listing before;
        for (const auto& [name, entry] : listing(dir.path))
            if (parked.count(name) > 0) before[name] = entry;

        Child other = start(TileSetOnAPipe::args("n.dem"), dir.path, destination);
        EXPECT_EQ(finish(other), 0);
        EXPECT_EQ(other.out_text, ".DEM file width = 200, height = 400\n");
        EXPECT_EQ(other.err_text, whole_set_log(""));
        Listing now;
        for (const auto& [name, entry] : listing(dir.path))
            if (name[0] == '.') now[name] = entry;
        EXPECT_EQ(names(now), names(before));
        EXPECT_TRUE(now == before);

        set.feed_rest(feed, 100000);
        EXPECT_EQ(finish(waiting), 0);
        EXPECT_EQ(waiting.out_text, ".DEM file width = 200, height = 400\n");
        EXPECT_EQ(waiting.err_text, whole_set_log(""));
        EXPECT_EQ(hidden_names(dir.path), std::set<std::string>{});
        ::unlink(path("n.pipe").c_str());
    }
}

}  // namespace
