// The whole run, in process, on small files in a temporary folder.
//
// Input layout: one byte of options, one byte choosing the image name, then
// the header text up to the first 0x01 byte, the answers up to the next 0x01
// byte, and the grid bytes after it. Answers that begin with '-' give, on
// their first line, more options (words split at blanks, such as
// "-y -q -c 1 2 1 1 -m 0 99"), which stand after the flags; the dialogue
// reads what follows that line. Every run must end with status 0 or 1; a
// run with status 0 leaves an image of exactly 18 + 3 x width x height bytes;
// (a PNG: its signature, and IEND at its end; a RAW image, with -f r16 or
// r16be among the options: an even length); a run with status 1 leaves no
// new image; with -t, a run with status 0 leaves tiles of exactly their size
// (with -w, each with its sidecar) and one with status 1 none; the grid file and
// the header file
// are never changed (unless the header file is itself the image); no other
// file (a temporary) is left in the folder but the image's sidecar (-w),
// which a complete run leaves beside its image and a failed one does not;
// the signal actions are those from before the run. A run that may be a
// value report (-i among the options) is held to the same rules less the
// image's and the tiles'.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/header_file.h"
#include "app/run.h"
#include "support_streams.h"

namespace {

void write_file(const char* name, const std::string& bytes) {
    std::FILE* f = std::fopen(name, "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
}

std::string read_file(const char* name) {
    std::string bytes;
    std::FILE* f = std::fopen(name, "rb");
    if (!f) return "<missing>";
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, got);
    std::fclose(f);
    return bytes;
}

std::string next_part(const std::uint8_t*& p, const std::uint8_t* end) {
    const std::uint8_t* stop = static_cast<const std::uint8_t*>(std::memchr(p, 1, static_cast<std::size_t>(end - p)));
    if (!stop) stop = end;
    std::string part(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    p = stop == end ? end : stop + 1;
    return part;
}

const char* const image_names[] = {"out.tga", "g.dem", "h.hdr", "grid-link.tga", "header-link.tga",
                                   "folder", "missing/out.tga", "/dev/full"};

char work_folder[] = "/tmp/elevpack-fuzz-XXXXXX";

// Only the files each run makes, and the folder.
bool only_known_entries() {
    DIR* dir = opendir(".");
    if (!dir) return false;
    bool known = true;
    while (const dirent* entry = readdir(dir)) {
        bool found = false;
        for (const char* name : {".", "..", "g.dem", "h.hdr", "out.tga", "grid-link.tga", "header-link.tga", "folder",
                                 "out.tga.json", "g.dem.json", "h.hdr.json", "grid-link.tga.json",
                                 "header-link.tga.json"})
            found = found || std::strcmp(entry->d_name, name) == 0;
        known = known && found;
    }
    closedir(dir);
    return known;
}

// The C library adds flags of its own when an action is set, so only the
// handler and its kind are compared.
bool same_action(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_handler == b.sa_handler && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

// The tiles a run left in the folder ("NAME_xX_yY..."), by name.
std::vector<std::string> tiles_left() {
    std::vector<std::string> tiles;
    DIR* dir = opendir(".");
    if (!dir) return tiles;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::size_t x = name.find("_x");
        if (name[0] != '.' && x != std::string::npos && name.find("_y", x) != std::string::npos) tiles.push_back(name);
    }
    closedir(dir);
    return tiles;
}

void remove_work_folder() {
    for (const char* name : {"g.dem", "h.hdr", "out.tga", "grid-link.tga", "header-link.tga"}) {
        unlink((std::string(work_folder) + "/" + name + ".json").c_str());
        unlink((std::string(work_folder) + "/" + name).c_str());
    }
    rmdir((std::string(work_folder) + "/folder").c_str());
    rmdir(work_folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(work_folder) || chdir(work_folder) != 0) std::abort();
    mkdir("folder", 0755);
    std::atexit(remove_work_folder);
    return 0;
}

// A complete image of one of the formats: a TGA of exactly 18 + 3 x width x
// height bytes, a PNG from its signature to its IEND chunk, or, where -f asked
// for RAW, 2 bytes a pixel.
// The words of the run's options, as the run sees them (a word holding a 0
// byte ends there); a format's word is taken in any case, as -f takes it.
struct Given {
    const std::vector<std::string>& words;
    bool operator()(const char* option) const {
        return std::any_of(words.begin(), words.end(),
                           [&](const std::string& word) { return std::strcmp(word.c_str(), option) == 0; });
    }
    bool any_case(const char* option) const {
        return std::any_of(words.begin(), words.end(),
                           [&](const std::string& word) { return strcasecmp(word.c_str(), option) == 0; });
    }
};

bool whole_image(const std::string& bytes, const Given& given) {
    static const char png_signature[] = "\x89PNG\r\n\x1a\n";
    static const char png_end[] = "\0\0\0\0IEND\xae\x42\x60\x82";
    if (bytes.size() >= 8 + 12 && bytes.compare(0, 8, png_signature, 8) == 0)
        return bytes.compare(bytes.size() - 12, 12, png_end, 12) == 0;
    if (bytes.size() >= 18) {
        const std::uint64_t width = static_cast<unsigned char>(bytes[12]) | static_cast<unsigned char>(bytes[13]) << 8;
        const std::uint64_t height = static_cast<unsigned char>(bytes[14]) | static_cast<unsigned char>(bytes[15]) << 8;
        if (bytes.size() == 18 + 3 * width * height) return true;
    }
    return (given.any_case("r16") || given.any_case("r16be")) && !bytes.empty() && bytes.size() % 2 == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 8192) return 0;
    const std::uint8_t options = data[0];
    const char* image = image_names[data[1] % (sizeof image_names / sizeof *image_names)];
    const std::uint8_t* p = data + 2;
    const std::uint8_t* end = data + size;
    const std::string header = next_part(p, end);
    std::string answers = next_part(p, end);
    std::vector<std::string> extra_options;
    if (!answers.empty() && answers[0] == '-') {
        const std::size_t line_end = std::min(answers.find('\n'), answers.size());
        const std::string line = answers.substr(0, line_end);
        answers.erase(0, line_end + (line_end < answers.size() ? 1 : 0));
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t stop = std::min(line.find(' ', at), line.size());
            if (stop > at) extra_options.push_back(line.substr(at, stop - at));
            at = stop + 1;
        }
    }
    const std::string grid(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));

    // A value report reads its last name as a grid: /dev/full is then an
    // endless one.
    for (const std::string& option : extra_options)
        if (std::strcmp(option.c_str(), "-i") == 0 && std::strncmp(image, "/dev/", 5) == 0) return 0;

    // -r and -t stay small here: images of at most a million pixels, tiles
    // of 16 to 1025 (a tile larger than the image is padded to its whole
    // size), and no tiles beside a device.
    bool tiled = false;
    for (std::size_t i = 0; i < extra_options.size(); ++i) {
        const char* next = i + 1 < extra_options.size() ? extra_options[i + 1].c_str() : "";
        // Each side taken at most 2^21, so that the product cannot overflow.
        auto side = [](const char* text) { return std::min(std::max(std::strtoll(text, nullptr, 10), 0LL), 1LL << 21); };
        // As the run sees the words: one holding a 0 byte ends there.
        const char* word = extra_options[i].c_str();
        if (std::strcmp(word, "-r") == 0 && i + 2 < extra_options.size() &&
            side(next) * side(extra_options[i + 2].c_str()) > (1 << 20))
            return 0;
        if (std::strcmp(word, "-t") == 0) {
            const long long tile = std::strtoll(next, nullptr, 10);
            if (tile < 16 || tile > 1025 || std::strncmp(image, "/dev/", 5) == 0 ||
                std::strchr(image, '/'))
                return 0;
            tiled = true;
        }
    }

    // Keep the row buffers small: this target is about the run, not about
    // allocating gigabytes for a header that asks for them.
    if (options & 1) {
        GridInfo shape;
        HeaderReport findings;
        std::FILE* f = testing_support::memory_stream(header);
        read_header_stream(f, shape, findings);
        std::fclose(f);
        if (shape.columns > 70000) return 0;
    }

    write_file("g.dem", grid);
    write_file("h.hdr", header);
    unlink("out.tga");
    for (const char* name : {"out.tga", "g.dem", "h.hdr", "grid-link.tga", "header-link.tga"})
        unlink((std::string(name) + ".json").c_str());
    unlink("grid-link.tga");
    unlink("header-link.tga");
    if (symlink("g.dem", "grid-link.tga") != 0 || link("h.hdr", "header-link.tga") != 0) std::abort();

    std::vector<const char*> argv = {"elevpack"};
    if (options & 1) {
        argv.push_back("-h");
        argv.push_back("h.hdr");
    }
    const char* const flags[] = {"-n", "-s", "-x", "-h"};
    for (int bit = 1; bit < 8; bit += 2) {
        if (options >> bit & 1) argv.push_back(flags[(options >> (bit + 1)) & 3]);
    }
    // -i as the first of the extra words, not taken as -h's header: surely a
    // value report.
    const bool surely_report = !extra_options.empty() && std::strcmp(extra_options[0].c_str(), "-i") == 0 &&
                               std::strcmp(argv.back(), "-h") != 0;
    for (const std::string& option : extra_options) argv.push_back(option.c_str());
    argv.push_back("g.dem");
    argv.push_back(image);
    if (options == 0xFF) argv.resize(2);  // too few arguments

    std::FILE* in = testing_support::memory_stream(answers);
    std::FILE* out = std::fopen("/dev/null", "w");
    if (!out) std::abort();
    // Every signal the image output may take over, and SIGXFSZ, which it
    // ignores while an output is live.
    const int watched[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ,
                           SIGVTALRM, SIGPROF, SIGSEGV, SIGABRT};
    constexpr int count = sizeof watched / sizeof *watched;
    struct sigaction before[count], after[count];
    for (int i = 0; i < count; ++i) sigaction(watched[i], nullptr, &before[i]);
    const int status = run_converter(static_cast<int>(argv.size()), argv.data(), RunStreams{in, out, out});
    std::fclose(in);
    std::fclose(out);
    for (int i = 0; i < count; ++i) {
        sigaction(watched[i], nullptr, &after[i]);
        if (!same_action(before[i], after[i])) std::abort();
    }

    if (status != 0 && status != 1) std::abort();
    // h.hdr may be the image only when it is not read as the header; a
    // replaced link to it leaves it as it was.
    const bool header_read = (options & 1) && options != 0xFF;
    const bool header_is_image = !header_read && std::strcmp(image, "h.hdr") == 0;
    if (read_file("g.dem") != grid || (!header_is_image && read_file("h.hdr") != header)) std::abort();
    const Given given{extra_options};
    // --help and --version answer and make nothing, as a value report does.
    const bool maybe_report = given("-i") || given("--help") || given("--version");
    const std::vector<std::string> tiles = tiles_left();
    if (!tiled && !tiles.empty()) std::abort();
    // A value report takes -t among its options and makes no tiles.
    if (surely_report && !tiles.empty()) std::abort();
    if (tiled && status != 0 && !tiles.empty()) std::abort();
    if (tiled && !maybe_report && status == 0 && tiles.empty()) std::abort();
    // Each tile a whole image of the run's format and, with -w, its sidecar
    // beside it.
    for (const std::string& tile : tiles) {
        const std::string bytes = read_file(tile.c_str());
        const bool sidecar = tile.size() > 5 && tile.compare(tile.size() - 5, 5, ".json") == 0;
        if (sidecar && bytes.compare(0, 13, "{\"elevpack\": ") != 0) std::abort();
        if (sidecar) continue;
        if (!whole_image(bytes, given)) std::abort();
        if (given("-w") && std::find(tiles.begin(), tiles.end(), tile + ".json") == tiles.end()) std::abort();
    }
    for (const std::string& tile : tiles) unlink(tile.c_str());
    if (!only_known_entries()) std::abort();
    if (status != 0 && std::strcmp(image, "out.tga") == 0 &&
        (access("out.tga", F_OK) == 0 || access("out.tga.json", F_OK) == 0))
        std::abort();
    if (maybe_report) return 0;
    // A tile set's sidecars are beside its tiles, checked above.
    if (status == 0 && !tiled && given("-w") && std::strcmp(image, "out.tga") == 0 &&
        read_file("out.tga.json").compare(0, 13, "{\"elevpack\": ") != 0)
        std::abort();
    if (status == 0 && !tiled && std::strcmp(image, "/dev/full") != 0 && !whole_image(read_file(image), given))
        std::abort();
    if (status == 0 && std::strcmp(image, "/dev/full") == 0) std::abort();  // a full disk cannot succeed
    return 0;
}
