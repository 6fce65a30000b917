// Slips that would give a wrong image, and errors that say why, through the
// binary: one row per message, with the exit status, the exact standard
// output and error, and every file left in the folder with its checksum (an
// earlier image at the name must be left byte for byte when the run fails).
#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cli_support.h"
#include "skip_or_fail.h"

using namespace testing_support;
using namespace cli;

namespace {

// FNV-1a, 64 bits: enough to tell any two of these files apart.
std::string checksum(const std::string& bytes) {
    // Going through unsigned char matters: a signed byte of 0x80 or more would be widened with
    // ones and change the upper bits of the hash. The multiplication wraps at 64 bits, which is
    // defined for unsigned numbers.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    // Sixteen hexadecimal digits and the closing NUL. The zero padding gives equal lengths for
    // small and large values.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, h);
    return text;
}

// Every entry of a folder, hidden ones included, with the checksum of each
// regular file ("dir" or "other" for the rest).
std::map<std::string, std::string> files_left(const std::string& folder) {
    std::map<std::string, std::string> files;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened gives an empty map, which a test that expects its files will
    // report as a difference.
    if (!dir) return files;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        // lstat keeps a link from being counted as the file it leads to. It also means that
        // read_file below is called for regular files only, not for a FIFO, where a read could
        // wait.
        if (::lstat((folder + "/" + name).c_str(), &info) != 0) continue;
        files[name] = S_ISREG(info.st_mode) ? checksum(read_file(folder + "/" + name))
                      : S_ISDIR(info.st_mode) ? "dir"
                                              : "other";
    }
    closedir(dir);
    return files;
}

// The shared end of the warning about a very wide span. It is advice for a header that does not
// state the byte order; the row whose header says BYTEORDER M expects no such warning.
const char* const span_words = "; if the grid is little-endian, say BYTEORDER I in its header\n";

// What is left must be listed in full, the files of the setup included, since the comparison is
// with the whole folder. A temporary file or an unexpected image then fails the row.
struct Row {
    const char* name;
    std::map<std::string, std::string> setup;  // files written first: name and bytes
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::map<std::string, std::string> left;  // files after the run: name and bytes
};

// Runs one row in a folder of its own, `input` on standard input (through
// `shell_prefix` when given), and checks all it says.
void check_row(const Row& row, const std::string& input, const std::string& shell_prefix) {
    SCOPED_TRACE(row.name);
    // A folder of its own for each row, so that neither an earlier image nor a stray header from
    // another row can change what the run says.
    TempDir dir;
    for (const auto& [name, bytes] : row.setup) write_file(dir.file(name), bytes);
    const ToolResult r = run_tool(row.args, dir.path, input, Input::text, shell_prefix);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    // The expected bytes go through the same checksum as the files found, so a mismatch prints a
    // few digits for each file and not the image itself. All entries are expected as regular
    // files; "dir" and "other" cannot be asked for here.
    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : row.left) expected[name] = checksum(bytes);
    EXPECT_EQ(files_left(dir.path), expected);
}

// The rows run with empty standard input. Most settle the dialogue with -y or -c; where neither
// counts, as in the row that puts -y last, the end of the input is taken like an empty answer and
// the whole grid is converted.
TEST(CliSlips, EachMessageWithTheFilesLeft) {
    // The small grid holds 258, 772, no data, -1, 1286 and 300, high byte first, which is 12
    // bytes. The earlier image is a single pixel, unlike any image the rows produce, so an
    // overwrite cannot go unnoticed.
    const std::string grid = small_grid(), header = small_header(), earlier = tga_header(1, 1) + hex("00 34 12");
    // A zip archive's local header, and a gzip stream's start, then bytes.
    const std::string zip = std::string("PK\x03\x04", 4) + std::string(40, 'z');
    // The length is given because the start contains a NUL byte, at which a plain C string would
    // end. With its filler the file is 25 bytes long, which does not fit the 12 bytes of the
    // header's shape.
    const std::string gzip = std::string("\x1F\x8B\x08\x00", 4) + std::string(21, 'g');
    // An xz stream's start, whose kind takes "an".
    const std::string xz = std::string("\xFD" "7zXZ\0", 6) + std::string(30, 'x');
    // A grid of exactly its shape that happens to begin with "PK\3\4":
    // converted, since only a size that does not fit makes the test.
    const std::string zip_like_grid = std::string("PK\x03\x04", 4) + grid.substr(4);
    // The first two samples become 0x4949 and 0x2A00, and their bytes appear swapped in the
    // expected image as 49 49 and 00 2A. The file is still 12 bytes long, so it is converted as a
    // raw grid.
    const std::string tiff_like_grid = std::string("II*\0", 4) + grid.substr(4);
    // Samples from -20000 to 20000: wider than any terrain.
    const std::string wide = grid_bytes({-20000, 0, 20000});
    // The first sample, 258 = 0x0102, as a raw pixel: a zero byte, then 02 01 with the low byte
    // first.
    const std::string one_pixel = tga_header(1, 1) + hex("00 02 01");
    // One row of the default 4800-column tile, so that -c 1 1 1 1 can read it.
    const std::string tile_row = grid + std::string(9600 - grid.size(), '\0');
    // In the split rows the header is read in pieces of 99 characters. After 97 blanks the first
    // piece ends with "NR" and the next begins with "OWS 2", so the keyword is seen in neither and
    // the rows stay at the default 6000. The size warning then says 6000 * 3 * 2 = 36000 bytes,
    // and -c limits the reading to the first row, which the 12 bytes do hold. The wide span of
    // 40000 leaves a factor of 1, so the samples -20000, 0 and 20000 become levels 1, 20001 and
    // 40001.
    const Row rows[] = {
        {"header beside the grid, lower case",
         {{"dem.bil", tile_row}, {"dem.hdr", header}},
         {"-c", "1", "1", "1", "1", "dem.bil", "out.tga"},
         0,
         ".DEM file width = 4800, height = 6000\n",
         "Warning: dem.hdr is not read; give it with -h dem.hdr\n"
         "Warning: input file dem.bil holds 9600 bytes, but 6000 rows of 4800 columns take 57600000\n" +
             raw_log(1, 1),
         {{"dem.bil", tile_row}, {"dem.hdr", header}, {"out.tga", one_pixel}}},
        {"header beside the grid, upper case",
         {{"W020N40.DEM", tile_row}, {"W020N40.HDR", header}},
         {"-q", "-c", "1", "1", "1", "1", "W020N40.DEM", "out.tga"},
         0,
         "",
         "Warning: W020N40.HDR is not read; give it with -h W020N40.HDR\n"
         "Warning: input file W020N40.DEM holds 9600 bytes, but 6000 rows of 4800 columns take 57600000\n",
         {{"W020N40.DEM", tile_row}, {"W020N40.HDR", header}, {"out.tga", one_pixel}}},
        {"header given: nothing to say",
         {{"dem.bil", grid}, {"dem.hdr", header}},
         {"-y", "-h", "dem.hdr", "dem.bil", "out.tga"},
         0,
         ".DEM file width = 3, height = 2\n",
         raw_log(3, 2),
         {{"dem.bil", grid}, {"dem.hdr", header}, {"out.tga", small_raw_image()}}},
        {"unknown option, refused",
         {{"g.dem", grid}, {"g.hdr", header}},
         {"-Y", "-y", "-h", "g.hdr", "g.dem", "out.tga"},
         1,
         "",
         "Error: unknown option -Y\nelevpack --help lists the options\n",
         {{"g.dem", grid}, {"g.hdr", header}}},
        {"a header name that begins with -",
         {{"g.dem", grid}, {"-g.hdr", header}},
         {"-y", "-h", "-g.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 2\n",
         raw_log(3, 2),
         {{"g.dem", grid}, {"-g.hdr", header}, {"out.tga", small_raw_image()}}},
        {"a grid of no rows",
         {{"g.dem", grid}, {"z.hdr", "NCOLS 3\nNROWS 0\n"}, {"out.tga", earlier}},
         {"-y", "-h", "z.hdr", "g.dem", "out.tga"},
         1,
         "",
         "Error: the grid has 0 rows and 3 columns; there is nothing to convert\n",
         {{"g.dem", grid}, {"z.hdr", "NCOLS 3\nNROWS 0\n"}, {"out.tga", earlier}}},
        {"a zipped tile",
         {{"tile.zip", zip}, {"g.hdr", header}, {"out.tga", earlier}},
         {"-y", "-h", "g.hdr", "tile.zip", "out.tga"},
         1,
         "",
         "Error: input file tile.zip is a zip file, not a raw grid\n",
         {{"tile.zip", zip}, {"g.hdr", header}, {"out.tga", earlier}}},
        {"a gzipped grid",
         {{"g.dem.gz", gzip}, {"g.hdr", header}},
         {"-y", "-h", "g.hdr", "g.dem.gz", "out.tga"},
         1,
         "",
         "Error: input file g.dem.gz is a gzip file, not a raw grid\n",
         {{"g.dem.gz", gzip}, {"g.hdr", header}}},
        {"an xz-compressed grid",
         {{"g.dem.xz", xz}, {"g.hdr", header}},
         {"-y", "-h", "g.hdr", "g.dem.xz", "out.tga"},
         1,
         "",
         "Error: input file g.dem.xz is an xz file, not a raw grid\n",
         {{"g.dem.xz", xz}, {"g.hdr", header}}},
        {"an earlier image given as the grid",
         {{"g.hdr", header}, {"old.tga", small_raw_image()}},
         {"-y", "-h", "g.hdr", "old.tga", "new.tga"},
         1,
         "",
         "Error: input file old.tga is a TGA file, not a raw grid\n",
         {{"g.hdr", header}, {"old.tga", small_raw_image()}}},
        {"an option after the names becomes the image's name",
         {{"g.dem", grid}, {"g.hdr", header}},
         {"-q", "-h", "g.hdr", "g.dem", "-y"},
         0,
         size_report(3, 2),
         "Warning: the image is named -y, like an option; options stand before the grid and image file names\n",
         {{"g.dem", grid}, {"g.hdr", header}, {"-y", small_raw_image()}}},
        {"a dash and a digit is no option's name",
         {{"g.dem", grid}, {"g.hdr", header}},
         {"-y", "-h", "g.hdr", "g.dem", "-1"},
         0,
         ".DEM file width = 3, height = 2\n",
         raw_log(3, 2),
         {{"g.dem", grid}, {"g.hdr", header}, {"-1", small_raw_image()}}},
        {"a grid of its shape that begins like a zip",
         {{"g.dem", zip_like_grid}, {"g.hdr", header}},
         {"-y", "-h", "g.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 2\n",
         raw_log(3, 2),
         {{"g.dem", zip_like_grid},
          {"g.hdr", header},
          {"out.tga", tga_header(3, 2) + hex("00 4B 50  00 04 03  00 00 00  00 FF FF  00 06 05  00 2C 01")}}},
        {"a grid of its shape that begins like a TIFF, with or without GDAL",
         {{"g.dem", tiff_like_grid}, {"g.hdr", header}},
         {"-y", "-h", "g.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 2\n",
         raw_log(3, 2),
         {{"g.dem", tiff_like_grid},
          {"g.hdr", header},
          {"out.tga", tga_header(3, 2) + hex("00 49 49  00 00 2A  00 00 00  00 FF FF  00 06 05  00 2C 01")}}},
        {"a span wider than any terrain",
         {{"w.dem", wide}, {"w.hdr", "NCOLS 3\nNROWS 1\n"}},
         {"-y", "-n", "-h", "w.hdr", "w.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 1\n",
         scan_log(-20000, 20000) + "Warning: the samples span -20000..20000" + span_words +
             "Scaling coefficent is 1 \n" + conversion_log(3, 1),
         {{"w.dem", wide},
          {"w.hdr", "NCOLS 3\nNROWS 1\n"},
          {"out.tga", tga_header(3, 1) + hex("00 01 00  00 21 4E  00 41 9C")}}},
        {"the same span, its byte order said",
         {{"w.dem", wide}, {"w.hdr", "NCOLS 3\nNROWS 1\nBYTEORDER M\n"}},
         {"-y", "-n", "-h", "w.hdr", "w.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 1\n",
         scan_log(-20000, 20000) + "Scaling coefficent is 1 \n" + conversion_log(3, 1),
         {{"w.dem", wide},
          {"w.hdr", "NCOLS 3\nNROWS 1\nBYTEORDER M\n"},
          {"out.tga", tga_header(3, 1) + hex("00 01 00  00 21 4E  00 41 9C")}}},
        {"options after the names",
         {{"g.dem", grid}, {"g.hdr", header}},
         {"g.dem", "out.tga", "-y", "-h", "g.hdr"},
         1,
         "",
         "Warning: g.dem is ignored; the last two names are the grid and the image\n"
         "Warning: out.tga is ignored; the last two names are the grid and the image\n"
         "Error opening input file -h\nReason: No such file or directory\n"
         "Options stand before the grid and image file names\n",
         {{"g.dem", grid}, {"g.hdr", header}}},
        {"an endless header",
         {{"g.dem", grid}, {"out.tga", earlier}},
         {"-y", "-h", "/dev/zero", "g.dem", "out.tga"},
         1,
         "",
         "Error in header file /dev/zero: longer than 1 MiB; not a header\n",
         {{"g.dem", grid}, {"out.tga", earlier}}},
        {"a header of exactly 1 MiB is read",
         {{"g.dem", grid}, {"big.hdr", header + std::string((1 << 20) - std::strlen(small_header()), '#')}},
         {"-y", "-h", "big.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 2\n",
         raw_log(3, 2),
         {{"g.dem", grid},
          {"big.hdr", header + std::string((1 << 20) - std::strlen(small_header()), '#')},
          {"out.tga", small_raw_image()}}},
        {"a keyword split across pieces",
         {{"g.dem", grid}, {"s.hdr", "NCOLS 3\n" + std::string(97, ' ') + "NROWS 2\n"}},
         {"-c", "1", "3", "1", "1", "-h", "s.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 6000\n",
         "Warning: header file s.hdr: NROWS is not read; it runs across the end of a 99-character piece, and "
         "each piece is read as a line of its own\n"
         "Warning: input file g.dem holds 12 bytes, but 6000 rows of 3 columns take 36000\n" +
             raw_log(3, 1),
         {{"g.dem", grid},
          {"s.hdr", "NCOLS 3\n" + std::string(97, ' ') + "NROWS 2\n"},
          {"out.tga", tga_header(3, 1) + hex("00 02 01  00 04 03  00 00 00")}}},
        {"a keyword after a NUL byte",
         {{"g.dem", grid}, {"n.hdr", std::string("NCOLS 3\n\0NROWS 2\n", 16)}},
         {"-c", "1", "3", "1", "1", "-h", "n.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 6000\n",
         "Warning: header file n.hdr: NROWS is not read; it stands after a NUL byte, past which no keyword is "
         "looked for\n"
         "Warning: input file g.dem holds 12 bytes, but 6000 rows of 3 columns take 36000\n" +
             raw_log(3, 1),
         {{"g.dem", grid},
          {"n.hdr", std::string("NCOLS 3\n\0NROWS 2\n", 16)},
          {"out.tga", tga_header(3, 1) + hex("00 02 01  00 04 03  00 00 00")}}},
        {"a keyword further along the line, split across pieces",
         {{"g.dem", grid}, {"s.hdr", "NCOLS 3\n" + std::string(96, 'x') + "NROWS 2\n"}},
         {"-c", "1", "3", "1", "1", "-h", "s.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 6000\n",
         "Warning: header file s.hdr: NROWS is not read; it runs across the end of a 99-character piece, and "
         "each piece is read as a line of its own\n"
         "Warning: input file g.dem holds 12 bytes, but 6000 rows of 3 columns take 36000\n" +
             raw_log(3, 1),
         {{"g.dem", grid},
          {"s.hdr", "NCOLS 3\n" + std::string(96, 'x') + "NROWS 2\n"},
          {"out.tga", tga_header(3, 1) + hex("00 02 01  00 04 03  00 00 00")}}},
        {"a first word in lower case, and the keyword in capitals split further along",
         {{"g.dem", grid}, {"l.hdr", "NCOLS 3\nnrows 2 " + std::string(89, 'x') + "NROWS 2\n"}},
         {"-c", "1", "3", "1", "1", "-h", "l.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 6000\n",
         "Warning: header file l.hdr: nrows is not read; the keywords are NROWS, NCOLS and NODATA in capitals\n"
         "Warning: header file l.hdr: NROWS is not read; it runs across the end of a 99-character piece, and "
         "each piece is read as a line of its own\n"
         "Warning: input file g.dem holds 12 bytes, but 6000 rows of 3 columns take 36000\n" +
             raw_log(3, 1),
         {{"g.dem", grid},
          {"l.hdr", "NCOLS 3\nnrows 2 " + std::string(89, 'x') + "NROWS 2\n"},
          {"out.tga", tga_header(3, 1) + hex("00 02 01  00 04 03  00 00 00")}}},
        {"a keyword further along the line, after a NUL byte",
         {{"g.dem", grid}, {"n.hdr", std::string("NCOLS 3\nab\0NROWS 2\n", 18)}},
         {"-c", "1", "3", "1", "1", "-h", "n.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 6000\n",
         "Warning: header file n.hdr: NROWS is not read; it stands after a NUL byte, past which no keyword is "
         "looked for\n"
         "Warning: input file g.dem holds 12 bytes, but 6000 rows of 3 columns take 36000\n" +
             raw_log(3, 1),
         {{"g.dem", grid},
          {"n.hdr", std::string("NCOLS 3\nab\0NROWS 2\n", 18)},
          {"out.tga", tga_header(3, 1) + hex("00 02 01  00 04 03  00 00 00")}}},
        {"samples GDAL reads, from a header other than the one beside the grid",
         {{"g.dem", grid}, {"f.hdr", "NCOLS 3\nNROWS 2\nPIXELTYPE FLOAT\n"}, {"out.tga", earlier}},
         {"-y", "-h", "f.hdr", "g.dem", "out.tga"},
         1,
         "",
         "Error in header file f.hdr: PIXELTYPE FLOAT is read through GDAL, which takes the header beside the grid\n"
         "g.dem has no header beside it; GDAL reads the one at g.hdr\n",
         {{"g.dem", grid}, {"f.hdr", "NCOLS 3\nNROWS 2\nPIXELTYPE FLOAT\n"}, {"out.tga", earlier}}},
        {"a header that sets nothing",
         {{"g.dem", tile_row}, {"x.aux.xml", "<PAMDataset>\n</PAMDataset>\n"}},
         {"-q", "-c", "1", "1", "1", "1", "-h", "x.aux.xml", "g.dem", "out.tga"},
         0,
         "",
         "Warning: header file x.aux.xml sets nothing; the grid keeps its shape of 6000 rows and 4800 columns\n"
         "Warning: input file g.dem holds 9600 bytes, but 6000 rows of 4800 columns take 57600000\n",
         {{"g.dem", tile_row}, {"x.aux.xml", "<PAMDataset>\n</PAMDataset>\n"}, {"out.tga", one_pixel}}},
        {"a header of keywords in lower case sets nothing either",
         {{"g.dem", tile_row}, {"l.hdr", "ncols 3\n"}},
         {"-q", "-c", "1", "1", "1", "1", "-h", "l.hdr", "g.dem", "out.tga"},
         0,
         "",
         "Warning: header file l.hdr: ncols is not read; the keywords are NROWS, NCOLS and NODATA in capitals\n"
         "Warning: header file l.hdr sets nothing; the grid keeps its shape of 6000 rows and 4800 columns\n"
         "Warning: input file g.dem holds 9600 bytes, but 6000 rows of 4800 columns take 57600000\n",
         {{"g.dem", tile_row}, {"l.hdr", "ncols 3\n"}, {"out.tga", one_pixel}}},
        {"a header of its byte order alone sets something",
         {{"g.dem", tile_row}, {"b.hdr", "BYTEORDER M\n"}},
         {"-q", "-c", "1", "1", "1", "1", "-h", "b.hdr", "g.dem", "out.tga"},
         0,
         "",
         "Warning: input file g.dem holds 9600 bytes, but 6000 rows of 4800 columns take 57600000\n",
         {{"g.dem", tile_row}, {"b.hdr", "BYTEORDER M\n"}, {"out.tga", one_pixel}}},
        {"a third name: the first is ignored",
         {{"g.dem", grid}, {"g.hdr", header}},
         {"-y", "-q", "-h", "g.hdr", "g.dem", "out.tga", "extra.tga"},
         1,
         "",
         "Warning: g.dem is ignored; the last two names are the grid and the image\n"
         "Error opening input file out.tga\nReason: No such file or directory\n",
         {{"g.dem", grid}, {"g.hdr", header}}},
        {"a fifth number after -c is ignored",
         {{"g.dem", grid}, {"g.hdr", header}},
         {"-c", "1", "3", "1", "2", "50", "-h", "g.hdr", "g.dem", "out.tga"},
         0,
         ".DEM file width = 3, height = 2\n",
         "Warning: 50 is ignored; the last two names are the grid and the image\n" + raw_log(3, 2),
         {{"g.dem", grid}, {"g.hdr", header}, {"out.tga", small_raw_image()}}},
        {"the arguments of options are no stray words",
         {{"g.dem", grid}, {"g.hdr", header}},
         {"-q", "-f", "tga", "-c", "1", "3", "1", "2", "-h", "g.hdr", "g.dem", "out.tga"},
         0,
         "",
         "",
         {{"g.dem", grid}, {"g.hdr", header}, {"out.tga", small_raw_image()}}},
        {"a missing header, and why",
         {{"g.dem", grid}, {"out.tga", earlier}},
         {"-y", "-h", "none.hdr", "g.dem", "out.tga"},
         1,
         "",
         "Error opening header file none.hdr\nReason: No such file or directory\n",
         {{"g.dem", grid}, {"out.tga", earlier}}},
        {"an image in a missing folder, and why",
         {{"g.dem", grid}, {"g.hdr", header}},
         {"-y", "-h", "g.hdr", "g.dem", "none/out.tga"},
         1,
         "",
         "Error opening output file none/out.tga\nReason: No such file or directory\n",
         {{"g.dem", grid}, {"g.hdr", header}}},
        {"a full device, and why",
         {{"g.dem", grid}, {"g.hdr", header}},
         {"-y", "-q", "-h", "g.hdr", "g.dem", "/dev/full"},
         1,
         "",
         "Error writing output file /dev/full\nReason: No space left on device\n",
         {{"g.dem", grid}, {"g.hdr", header}}},
    };
    // Neither input nor a shell prefix is needed here; the test of answers and grid in one stream
    // uses both.
    for (const Row& row : rows) check_row(row, "", "");
}

// The answers and then the grid in one stream, as a file and as a pipe: the
// answer line is read to its end however long, and a CR LF after a number
// is one line end, so the grid begins right after the answers.
// An Esri ASCII grid that GDAL does not take, or any one in a build without
// GDAL: the refusal names its kind with the kind's own article.
TEST(CliSlips, RasterRefusalNamesTheKindWithItsArticle) {
    TempDir dir;
    // The first word makes it look like an Esri ASCII grid, but "nrows x" has no number, so a
    // build with GDAL cannot open it either. Both builds therefore refuse, each with its own text.
    write_file(dir.file("broken.asc"), "ncols 3\nnrows x\nbroken\n");
#ifdef ELEVPACK_GDAL_BUILT
    // The two texts share their start, where the kind takes "an". A build with GDAL adds the
    // reason on a second line.
    const std::string err = "Error: input file broken.asc is an Esri ASCII grid raster that GDAL cannot read\n"
                            "Reason: GDAL does not recognise it\n";
#else
    const std::string err = "Error: input file broken.asc is an Esri ASCII grid raster; this elevpack was built "
                            "without GDAL\n";
#endif
    // No -h is given: the kind is recognised from the file, and the refusal comes in place of a
    // complaint about the size for the default shape.
    const ToolResult r = run_tool({"-y", "broken.asc", "out.tga"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(file_exists(dir.file("out.tga")));
}

TEST(CliSlips, AnswersAndGridInOneStream) {
    const std::string grid = small_grid(), header = small_header();
    // Columns 2..3 of rows 1..2, that is 772, no data, 1286 and 300. It is what the answers 2, 3,
    // 1, 2 select.
    const std::string corner = tga_header(2, 2) + hex("00 04 03  00 00 00  00 06 05  00 2C 01");
    // If the dialogue left part of an answer unread, or took too much, the grid would begin at the
    // wrong byte and the image would differ. Of the 30 letters in the first row, a reader that
    // stopped after 19 would leave 11 and the line end in front of the samples. In the CR LF row a
    // single LF left over would shift the samples by one byte. The first letter decides the
    // answer, as "no, only a corner" shows.
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> args;
        std::string out;
        std::string image;
    } rows[] = {
        {"an answer longer than 19 characters",
         std::string(30, 'y') + "\n" + grid,
         {"-q", "-h", "g.hdr", "/dev/stdin", "s.tga"},
         size_report(3, 2),
         small_raw_image()},
        {"a no longer than 19 characters, then the numbers",
         "no, only a corner of it please\n2\n3\n1\n2\n" + grid,
         {"-q", "-h", "g.hdr", "/dev/stdin", "s.tga"},
         size_report(3, 2) + rectangle_prompts(3, 2),
         corner},
        {"answers with CR LF line ends",
         "n\r\n2\r\n3\r\n1\r\n2\r\n" + grid,
         {"-q", "-h", "g.hdr", "/dev/stdin", "s.tga"},
         size_report(3, 2) + rectangle_prompts(3, 2),
         corner},
    };
    for (const auto& row : rows) {
        // The prefix "cat |" turns the input file into a pipe, where the tool cannot go back to
        // bytes it has read too far. What works on a file by seeking would fail here.
        for (const char* through : {"", "cat |"}) {
            SCOPED_TRACE(std::string(row.name) + (*through ? ", through a pipe" : ", from a file"));
            // The folder is expected to hold the header and the image alone, since the grid came
            // in through the stream and has no file of its own.
            check_row(Row{row.name, {{"g.hdr", header}}, row.args, 0, row.out, "",
                          {{"g.hdr", header}, {"s.tga", row.image}}},
                      row.input, through);
        }
    }
}

// A pipe can be read only once: -s and -n without -m are refused before the
// question, so nothing is read from it; with -m one pass serves.
TEST(CliSlips, ScaledRunFromAPipeIsRefusedUpFront) {
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    // An earlier image stands at the output name, so the listing below also shows that a refused
    // run leaves it as it was.
    write_file(dir.file("out.tga"), small_raw_image());
    for (const char* option : {"-s", "-n"}) {
        SCOPED_TRACE(option);
        // Made anew for each option, so the second run does not depend on what the first did with
        // the pipe.
        FifoWriter writer(dir.file("g.pipe"), small_grid());
        // An answer is ready on standard input and -y is left out. If the question came before the
        // refusal, its text would show up in the output, which must be empty.
        const ToolResult r = run_tool({option, "-h", "g.hdr", "g.pipe", "out.tga"}, dir.path, "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The range has to be known before the first pixel can be scaled, which takes one pass to
        // scan and one to convert. The message names the option that asked for it, and -m supplies
        // the range without a scan.
        EXPECT_EQ(r.err, std::string("Error: input file g.pipe cannot be read twice for ") + option +
                             "; give the range with -m LOW HIGH\n");
        // The pipe is listed as "other" because it is not a regular file, and it must still be
        // there after the refusal.
        EXPECT_EQ(files_left(dir.path), (std::map<std::string, std::string>{
                                            {"g.hdr", checksum(small_header())},
                                            {"g.pipe", "other"},
                                            {"out.tga", checksum(small_raw_image())}}));
    }
}

// A mistyped /dev/sdX, or a loop device over the grid: never written.
TEST(CliSlips, BlockDeviceAsTheImage) {
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    write_file(dir.file("g.dem"), small_grid());
    // A block device node of its own (the loop driver's major number), so
    // that no real disk is ever named.
    if (::mknod(dir.file("disk").c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0)
        SKIP_OR_FAIL("cannot make a block device node here: " << std::strerror(errno));
    // The link is relative and ends in .tga, so it looks like an ordinary image name. The device
    // behind it must still be recognised, and the message must name the link as typed.
    ASSERT_EQ(::symlink("disk", dir.file("disk-link.tga").c_str()), 0);
    for (const char* name : {"disk", "disk-link.tga"}) {
        SCOPED_TRACE(name);
        // With -y there is no question that could stop the run, so the refusal has to come from
        // the check of the output name itself.
        const ToolResult r = run_tool({"-y", "-h", "g.hdr", "g.dem", name}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Error: output file ") + name + " is a block device\n");
        // Both names are "other" here, as files_left does not follow links. The listing also shows
        // that no temporary file was left beside the device.
        EXPECT_EQ(files_left(dir.path), (std::map<std::string, std::string>{{"disk", "other"},
                                                                            {"disk-link.tga", "other"},
                                                                            {"g.dem", checksum(small_grid())},
                                                                            {"g.hdr", checksum(small_header())}}));
        // "other" would fit a FIFO as well, so the node's type is looked at once more: a rename
        // over the name would have put a regular file in its place.
        struct stat info;
        ASSERT_EQ(::lstat(dir.file("disk").c_str(), &info), 0);
        EXPECT_TRUE(S_ISBLK(info.st_mode));
    }
}

// The grid named as standard input in other spellings, standard input a
// file holding the answers and then the grid: read from where the dialogue
// stopped, as /dev/stdin is.
TEST(CliSlips, StandardInputInAnySpelling) {
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    // A link with a name of its own, so that comparing the spelling with "/dev/stdin" is not
    // enough to recognise standard input.
    ASSERT_EQ(::symlink("/dev/stdin", dir.file("in-link").c_str()), 0);
    // The same corner as in the test of answers and grid in one stream: columns 2..3 and rows 1..2
    // of the small grid.
    const std::string image = tga_header(2, 2) + hex("00 04 03  00 00 00  00 06 05  00 2C 01");
    // On Linux, opening such a name anew when standard input is a file starts again at its first
    // byte. The 10 bytes of the answers would then be taken as the first five samples, so the grid
    // has to be read from the descriptor the dialogue used.
    for (const char* name : {"/dev/stdin", "/dev/./stdin", "//dev/stdin", "/dev/../dev/stdin", "/dev/fd/0",
                             "/proc/self/fd/0", "in-link"}) {
        // The image is removed before each run, so a spelling that wrote nothing cannot pass with
        // the image of the one before.
        SCOPED_TRACE(name);
        ::unlink(dir.file("out.tga").c_str());
        const ToolResult r =
            run_tool({"-h", "g.hdr", name, "out.tga"}, dir.path, "n\n2\n3\n1\n2\n" + small_grid(), Input::text, "");
        EXPECT_EQ(r.status, 0) << r.err;
        // The log must give 2 by 2, the size of the rectangle answered, for every spelling. The
        // image after it shows that the samples were also taken from the right place.
        EXPECT_EQ(r.err, raw_log(2, 2));
        EXPECT_EQ(read_file(dir.file("out.tga")), image);
    }
}

}  // namespace
