// The image formats through the binary: -f and the choice by the image's
// name, the same level in every format, the messages that name the format,
// and nothing lost whatever the format.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <dirent.h>
#include <set>

#include "cli_support.h"

using namespace testing_support;
using namespace cli;

namespace {

// The levels of a 16-bit grayscale PNG, decoded here by hand: the chunks
// checked one by one (CRC included), the IDAT data inflated, each row's Up,
// Sub or None filter undone. Fails the test on anything else.
struct PngPixels {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint16_t> levels;
    std::string text;  // a tEXt chunk's "keyword\0text", if any
    std::vector<std::pair<std::string, std::uint32_t>> chunks;  // type and length, in order
};

// Reads four bytes, highest first, as PNG stores its numbers: 00 00 00 0D is 13. The cast to
// unsigned char comes first, since a signed char of 0x80 or more would spread ones over the higher
// bytes. Four bytes from `at` on must exist.
std::uint32_t big_32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

PngPixels decode_png(const std::string& png) {
    PngPixels out;
    EXPECT_EQ(png.substr(0, 8), hex("89 50 4E 47 0D 0A 1A 0A"));
    std::string idat;
    std::vector<std::string> order;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = big_32(png, at);
        const std::string type = png.substr(at + 4, 4);
        const std::string body = png.substr(at + 4, 4 + length);
        EXPECT_EQ(big_32(png, at + 8 + length),
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())))
            << type;
        const std::string data = png.substr(at + 8, length);
        if (type == "IHDR") {
            out.width = big_32(data, 0);
            out.height = big_32(data, 4);
            EXPECT_EQ(data.substr(8), hex("10 00 00 00 00"));  // 16-bit gray, no interlace
        } else if (type == "IDAT") {
            idat += data;
        } else if (type == "tEXt") {
            out.text = data;
        }
        if (order.empty() || order.back() != type) order.push_back(type);
        out.chunks.emplace_back(type, length);
        at += 12 + length;
    }
    EXPECT_TRUE(order.size() >= 3 && order.front() == "IHDR" && order.back() == "IEND");
    const std::size_t row_bytes = 2 * static_cast<std::size_t>(out.width);
    std::string raw((row_bytes + 1) * out.height, '\0');
    uLongf size = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(&raw[0]), &size, reinterpret_cast<const Bytef*>(idat.data()),
                         idat.size()),
              Z_OK);
    EXPECT_EQ(size, raw.size());
    std::vector<unsigned char> previous(row_bytes, 0), row(row_bytes);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const char filter = raw[y * (row_bytes + 1)];
        EXPECT_TRUE(filter == 0 || filter == 1 || filter == 2) << int{filter};
        for (std::size_t i = 0; i < row_bytes; ++i) {
            const auto x = static_cast<unsigned char>(raw[y * (row_bytes + 1) + 1 + i]);
            const unsigned char left = i >= 2 ? row[i - 2] : 0;
            row[i] = static_cast<unsigned char>(x + (filter == 1 ? left : filter == 2 ? previous[i] : 0));
        }
        for (std::size_t i = 0; i < row_bytes; i += 2)
            out.levels.push_back(static_cast<std::uint16_t>(row[i] << 8 | row[i + 1]));
        previous = row;
    }
    return out;
}

// The levels of the small grid unscaled: 0x0102, 0x0304, no-data, -1, 0x0506, 300.
const std::vector<std::uint16_t> small_levels = {0x0102, 0x0304, 0, 0xFFFF, 0x0506, 300};

// The small grid as a headerless file of 16-bit levels, high byte first for r16be and low byte
// first for r16: 0x0102 becomes 01 02 or 02 01.
std::string small_words(bool high_first) {
    std::string s;
    for (const std::uint16_t l : small_levels) {
        const char high = static_cast<char>(l >> 8), low = static_cast<char>(l & 0xFF);
        // The braces make a string of two characters; parentheses would take the first one as a
        // repeat count.
        s += high_first ? std::string{high, low} : std::string{low, high};
    }
    return s;
}

std::string log_for(const char* name) {
    return std::string("Scaling coefficent is 1 \nWriting ") + name +
           " header with width = 3  and height = 2 \nStarting conversion...\nDone!\n";
}

// gtest builds a new fixture for each test, so each starts with a directory holding just these two
// files. The directory listings below count on that; a file added here must be added to them too.
class CliFormat : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        write_file(dir.file("g.hdr"), small_header());
        write_file(dir.file("g.dem"), small_grid());
    }
};

// Without -f the last ending of the image's name decides, whatever its case, so out.png.tga is a
// TGA; a name without an ending gives TGA. With -f the name has no say.
TEST_F(CliFormat, ChosenByOptionOrByName) {
    const std::string tga = small_raw_image();
    const std::string le = small_words(false), be = small_words(true);
    // Empty bytes mark a PNG, which is compared by its decoded levels, as the compressed bytes can
    // differ from one zlib to another.
    struct Row { std::vector<std::string> options; const char* image; const char* format; std::string bytes; };
    const Row rows[] = {
        {{}, "out.tga", "TGA", tga},
        {{}, "out", "TGA", tga},
        {{}, "out.png.tga", "TGA", tga},
        {{}, "out.png", "PNG", ""},
        {{}, "OUT.Png", "PNG", ""},
        {{}, "out.r16", "RAW", le},
        {{}, "out.RAW", "RAW", le},
        {{"-f", "tga"}, "out.png", "TGA", tga},
        {{"-f", "png"}, "out.tga", "PNG", ""},
        {{"-f", "r16"}, "out.bin", "RAW", le},
        {{"-f", "r16be"}, "out.r16", "RAW", be},
        {{"-f", "png", "-f", "r16be"}, "out.dat", "RAW", be},  // the last -f decides
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.image + std::string(" ") + (row.options.empty() ? "" : row.options.back()));
        std::vector<std::string> args = row.options;
        for (const char* a : {"-y", "-h", "g.hdr", "g.dem"}) args.push_back(a);
        args.push_back(row.image);
        const ToolResult r = run_tool(args, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, ".DEM file width = 3, height = 2\n");
        EXPECT_EQ(r.err, log_for(row.format));
        const std::string image = read_file(dir.file(row.image));
        if (row.bytes.empty()) {
            const PngPixels png = decode_png(image);
            EXPECT_EQ(png.width, 3u);
            EXPECT_EQ(png.height, 2u);
            EXPECT_EQ(png.levels, small_levels);
            EXPECT_EQ(png.text, "");
        } else {
            EXPECT_EQ(image, row.bytes);
        }
        // Nothing but the image may be added to the directory. The image is then removed, or the
        // next row's listing would find it.
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"g.dem", "g.hdr", row.image}));
        ::unlink(dir.file(row.image).c_str());
    }
}

TEST_F(CliFormat, SameLevelsInEveryFormat) {
    // A wider grid, scaled and normalised, in a rectangle of odd width and
    // with clamping: every format must hold the TGA's levels.
    std::vector<std::int32_t> samples;
    // Of these 851 samples every eleventh is no-data and the others lie between -200 and 2799; i =
    // 1 gives 1919 - 200 = 1719. As 37 is not a multiple of 11, the no-data samples change columns
    // from row to row.
    for (int i = 0; i < 37 * 23; ++i) samples.push_back(i % 11 == 0 ? -9999 : (i * 7919) % 3000 - 200);
    write_file(dir.file("w.dem"), grid_bytes(samples));
    write_file(dir.file("w.hdr"), "NCOLS 37\nNROWS 23\nNODATA -9999\n");
    // The limits 0 and 2000 cut off samples at both ends. The rectangle takes columns 4 to 36 and
    // rows 2 to 22, so 33 x 21.
    const std::vector<std::vector<std::string>> settings = {
        {"-y"}, {"-y", "-s"}, {"-y", "-n"}, {"-y", "-n", "-m", "0", "2000"}, {"-c", "4", "36", "2", "22", "-n"}};
    for (const auto& options : settings) {
        SCOPED_TRACE(options.back());
        auto run = [&](const char* format, const char* image) {
            std::vector<std::string> args = options;
            for (const char* a : {"-q", "-f", format, "-h", "w.hdr", "w.dem", image}) args.push_back(a);
            const ToolResult r = run_tool(args, dir.path);
            EXPECT_EQ(r.status, 0) << r.err;
            return read_file(dir.file(image));
        };
        const std::string tga = run("tga", "a.tga");
        const std::uint32_t width = static_cast<unsigned char>(tga[12]) | static_cast<unsigned char>(tga[13]) << 8;
        std::vector<std::uint16_t> levels;
        // The pixels follow the 18-byte header as 0, low byte, high byte, so a level is put
        // together from the third and second bytes.
        for (std::size_t at = 18; at + 3 <= tga.size(); at += 3)
            levels.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(tga[at + 2]) << 8 |
                                                        static_cast<unsigned char>(tga[at + 1])));
        std::string le, be;
        for (const std::uint16_t l : levels) {
            le += std::string{static_cast<char>(l & 0xFF), static_cast<char>(l >> 8)};
            be += std::string{static_cast<char>(l >> 8), static_cast<char>(l & 0xFF)};
        }
        EXPECT_EQ(run("r16", "a.r16"), le);
        EXPECT_EQ(run("r16be", "b.r16"), be);
        const PngPixels png = decode_png(run("png", "a.png"));
        // The levels are one flat list, the same for any shape with as many pixels, so the width
        // is checked as well.
        EXPECT_EQ(png.width, width);
        EXPECT_EQ(png.levels, levels);
    }
}

// Levels whose two bytes each step by their own amount from row to row, on
// a pattern that repeats every `period` pixels: the Up filter leaves the same
// bytes in every row but the first, so deflate reaches back across each
// band's start into the band above. A dictionary carried wrong, or a band's
// first row filtered against anything but the last row of the band above,
// decodes to other levels.
std::uint16_t band_level(std::int64_t x, std::int64_t y, std::int64_t period) {
    const auto p = static_cast<std::uint32_t>((x % period) * 2654435761u);
    const auto high = static_cast<std::uint8_t>((p >> 24) + y * ((p >> 16) & 0xFF));
    const auto low = static_cast<std::uint8_t>((p >> 8) + y * (p & 0xFF));
    return static_cast<std::uint16_t>(high << 8 | low);
}

// A PNG's rows are deflated in bands whose rows follow from its width alone,
// each primed with the 32 KiB above it: every thread count must give the
// same file, holding exactly the levels, in IDAT chunks of 256 KiB (the last
// shorter) and with the sidecar's tEXt chunk after them.
TEST_F(CliFormat, PngBandsSameFileForEveryThreadCount) {
    struct Row { const char* name; std::int64_t width, height, period; };
    const Row rows[] = {
        {"bands of 436 rows, the last of 128", 300, 1000, 37},
        {"the widest rows, two to a band", 65535, 5, 1000},
        {"one pixel", 1, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::int32_t> samples;
        std::vector<std::uint16_t> levels;
        for (std::int64_t y = 0; y < row.height; ++y) {
            for (std::int64_t x = 0; x < row.width; ++x) {
                levels.push_back(band_level(x, y, row.period));
                samples.push_back(static_cast<std::int16_t>(levels.back()));
            }
        }
        write_file(dir.file("b.dem"), grid_bytes(samples));
        write_file(dir.file("b.hdr"),
                   "NCOLS " + std::to_string(row.width) + "\nNROWS " + std::to_string(row.height) + "\n");
        std::string first;
        for (const char* threads : {"1", "2", "7", "0"}) {
            SCOPED_TRACE(threads);
            const ToolResult r = run_tool({"-q", "-y", "-w", "-j", threads, "-h", "b.hdr", "b.dem", "b.png"}, dir.path);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            const std::string png = read_file(dir.file("b.png"));
            if (first.empty()) {
                first = png;
                const PngPixels pixels = decode_png(png);
                EXPECT_EQ(pixels.width, row.width);
                EXPECT_EQ(pixels.height, row.height);
                EXPECT_TRUE(pixels.levels == levels);
                EXPECT_EQ(pixels.text, std::string("elevpack", 9) + read_file(dir.file("b.png.json")));
                std::vector<std::string> types;
                for (std::size_t i = 0; i < pixels.chunks.size(); ++i) {
                    types.push_back(pixels.chunks[i].first);
                    if (types.back() == "IDAT" && pixels.chunks[i + 1].first == "IDAT") {
                        EXPECT_EQ(pixels.chunks[i].second, 256u * 1024) << i;
                    }
                }
                types.erase(std::unique(types.begin(), types.end()), types.end());
                EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "tEXt", "IEND"}));
            } else {
                EXPECT_TRUE(png == first) << "differs from -j 1";
            }
        }
        // Bands in flight when the disk is full: the run still ends with
        // the error, the bands waited for.
        const ToolResult full = run_tool({"-q", "-y", "-j", "7", "-h", "b.hdr", "b.dem", "/dev/full"}, dir.path);
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "Error writing output file /dev/full\nReason: No space left on device\n");
    }
}

TEST_F(CliFormat, Errors) {
    write_file(dir.file("wide.hdr"), "NCOLS 70000\nNROWS 1\n");
    struct Row { std::vector<std::string> args; std::string out, err; };
    const Row rows[] = {
        {{"-f", "jpg", "-h", "g.hdr", "g.dem", "out.png"}, "", "Error: -f needs tga, png, r16 or r16be\n"},
        // Any case is read, but a word that is no format in any case is refused.
        {{"-f", "R16LE", "-h", "g.hdr", "g.dem", "out.png"}, "", "Error: -f needs tga, png, r16 or r16be\n"},
        {{"-f", "", "-h", "g.hdr", "g.dem", "out.png"}, "", "Error: -f needs tga, png, r16 or r16be\n"},
        // No word before the two names: the grid's name is not a format.
        {{"-f", "g.dem", "out.png"}, "", "Error: -f needs tga, png, r16 or r16be\n"},
        {{"-y", "-h", "wide.hdr", "g.dem", "out.png"}, ".DEM file width = 70000, height = 1\n",
         "Error: image size 70000 x 1 exceeds the PNG limit of 65535 x 65535\n"},
        {{"-y", "-f", "r16be", "-h", "wide.hdr", "g.dem", "out.png"}, ".DEM file width = 70000, height = 1\n",
         "Error: image size 70000 x 1 exceeds the RAW limit of 65535 x 65535\n"},
        {{"-y", "-h", "wide.hdr", "g.dem", "out.tga"}, ".DEM file width = 70000, height = 1\n",
         "Error: image size 70000 x 1 exceeds the TGA limit of 65535 x 65535\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        const ToolResult r = run_tool(row.args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"g.dem", "g.hdr", "wide.hdr"}));
    }
}

TEST_F(CliFormat, FailedRunsKeepTheEarlierImageOfEveryFormat) {
    // The grid is one byte short of its last row, or the image goes to a
    // full device: the earlier image stays byte for byte, nothing is added.
    write_file(dir.file("short.dem"), small_grid().substr(0, 11));
    struct Row { const char* format; const char* image; std::string earlier; };
    const Row rows[] = {
        {"tga", "old.tga", small_raw_image()},
        {"png", "old.png", hex("89 50 4E 47 0D 0A 1A 0A") + "an earlier PNG"},
        {"r16", "old.r16", "ab"},
        {"r16be", "old.raw", "abcd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        write_file(dir.file(row.image), row.earlier);
        const ToolResult r = run_tool({"-y", "-f", row.format, "-h", "g.hdr", "short.dem", row.image}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: input file short.dem is too short (11 bytes, 12 needed)\n");
        EXPECT_EQ(read_file(dir.file(row.image)), row.earlier);
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"g.dem", "g.hdr", "short.dem", row.image}));
        // This time the grid is complete, so the failure comes from the writing: /dev/full answers
        // writes with no space left. With -q the error is all that is expected on the stream.
        const ToolResult full = run_tool({"-y", "-q", "-f", row.format, "-h", "g.hdr", "g.dem", "/dev/full"}, dir.path);
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "Error writing output file /dev/full\nReason: No space left on device\n");
        ::unlink(dir.file(row.image).c_str());
    }
}

}  // namespace
