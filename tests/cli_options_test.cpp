// The options for scripted runs through the binary: the region on the command
// line (-y, -c), a fixed value range (-m) and quiet output (-q), alone and
// together, with every error they can give; and the command line as the option
// table reads it (unknown options, refused image names, -f's case, --help,
// --version, -i after every option). Each case checks standard output,
// standard error, the exit status and the image bytes exactly.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "cli_support.h"

using namespace testing_support;
using namespace cli;

namespace {

// What a case expects of the image file: not there at all (every failed run
// leaves none), or these bytes.
const std::string no_file = "<no file>";

// A missing file comes back as no_file, so one string comparison covers both a wrong image and an
// image that should not exist. An empty file is told apart from a missing one, because it gives an
// empty string.
std::string image_or_absence(const std::string& path) {
    return file_exists(path) ? read_file(path) : no_file;
}

// The tables fill this struct by position, so a field added anywhere but at the end, or two string
// fields swapped, would shift the values of every case without a compile error in many places.
struct Case {
    // Kept as a pointer, so it must point to text that outlives the table. The cases pass string
    // literals, also where a loop variable supplies the name.
    const char* name;
    std::vector<std::string> options;  // before the two names "g.dem" "g.tga"
    std::string input;                 // standard input
    int status;
    std::string out;
    std::string err;
    // Either the exact bytes of g.tga or no_file.
    std::string image;
};

// Runs each case on the 3 x 2 fixture (g.hdr, g.dem), with the options
// followed by the grid and image names.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that an image left by an earlier case can neither satisfy
        // a later one nor break a case that expects no_file.
        TempDir dir;
        write_file(dir.file("g.hdr"), small_header());
        write_file(dir.file("g.dem"), small_grid());
        // The two file names go last because the program takes the last two arguments as grid and
        // image and whatever stands before them as options.
        std::vector<std::string> args = c.options;
        args.push_back("g.dem");
        args.push_back("g.tga");
        const ToolResult r = run_tool(args, dir.path, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(image_or_absence(dir.file("g.tga")), c.image);
    }
}

// Puts the header first, so it is read before the options of the case are. Cases about the order
// of -h and another option write -h themselves. Without a header the grid would be taken as 4800 x
// 6000 samples, and the 12 bytes of the fixture would be too short.
std::vector<std::string> with_header(std::vector<std::string> options) {
    options.insert(options.begin(), {"-h", "g.hdr"});
    return options;
}

// The whole of standard output when -y or -c settles the region. Runs that go through the dialogue
// are compared with size_report, which these runs must not print.
const std::string size_line = ".DEM file width = 3, height = 2\n";

// The fixture's samples are 258 772 -9999 / -1 1286 300.
std::string rectangle_2_3_2_2() { return tga_header(2, 1) + hex("00 06 05  00 2C 01"); }

// Shows that the region comes from the options alone, that the last of several -y and -c wins, and
// that -c may stand before the header whose shape it is checked against. The range check therefore
// has to wait until all options are read.
TEST(CliRegionOptions, RectangleAndWholeGridWithoutTheQuestion) {
    const std::string whole = small_raw_image();
    // Answers waiting on standard input are never read: the options decide.
    const std::string answers = "n\n1\n1\n1\n1\n";
    // A pixel is a zero byte, then the low and the high byte of the level: 1286 is 0506 hex and
    // gives 00 06 05. In the last case both -n and -s are given and the later -s wins: 1286 x 50 =
    // 64300 = FB2C hex, written 2C FB. Under -n the coefficient would have been 65535 / 987, so
    // 66.
    run_cases({
        {"-y", with_header({"-y"}), answers, 0, size_line, raw_log(3, 2), whole},
        {"-y before -h", {"-y", "-h", "g.hdr"}, answers, 0, size_line, raw_log(3, 2), whole},
        {"-c one row, two columns", with_header({"-c", "2", "3", "2", "2"}), answers, 0, size_line, raw_log(2, 1),
         rectangle_2_3_2_2()},
        {"-c one column, both rows", with_header({"-c", "1", "1", "1", "2"}), "", 0, size_line, raw_log(1, 2),
         tga_header(1, 2) + hex("00 02 01  00 FF FF")},
        {"-c a no-data sample", with_header({"-c", "3", "3", "1", "1"}), "", 0, size_line, raw_log(1, 1),
         tga_header(1, 1) + hex("00 00 00")},
        {"-c the whole grid", with_header({"-c", "1", "3", "1", "2"}), "", 0, size_line, raw_log(3, 2), whole},
        {"-c before -h is checked against the header's shape", {"-c", "2", "3", "2", "2", "-h", "g.hdr"}, "", 0,
         size_line, raw_log(2, 1), rectangle_2_3_2_2()},
        {"-c with signs and leading zeros", with_header({"-c", "+2", "003", "+0002", "2"}), "", 0, size_line,
         raw_log(2, 1), rectangle_2_3_2_2()},
        {"a later -y overrides -c", with_header({"-c", "2", "2", "2", "2", "-y"}), "", 0, size_line, raw_log(3, 2),
         whole},
        {"a later -c overrides -y", with_header({"-y", "-c", "2", "2", "2", "2"}), "", 0, size_line, raw_log(1, 1),
         tga_header(1, 1) + hex("00 06 05")},
        {"a later -c overrides an earlier one", with_header({"-c", "1", "1", "1", "1", "-c", "2", "3", "2", "2"}),
         "", 0, size_line, raw_log(2, 1), rectangle_2_3_2_2()},
        {"an unknown option stops the run, the first one named", with_header({"-x", "-Y", "-c", "2", "3", "2", "2",
                                                                              "-yq"}),
         "", 1, "", "Error: unknown option -x\nelevpack --help lists the options\n", no_file},
        {"-c among the scaling options", with_header({"-n", "-c", "2", "3", "2", "2", "-s"}), "", 0, size_line,
         // 1286 and 300 scanned: 65535 / 1286 = 50.96, so 50.
         scan_log(300, 1286) + "Scaling coefficent is 50 \n" + conversion_log(2, 1),
         tga_header(2, 1) + hex("00 2C FB  00 98 3A")},
    });
}

// Runs with Input::closed rather than an empty input, so a program that insisted on reading an
// answer would be noticed.
TEST(CliRegionOptions, StandardInputIsNotNeeded) {
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    write_file(dir.file("g.dem"), small_grid());
    // Both rounds use the same folder, and the second writes over the image of the first. The
    // comparison still tells them apart, since the whole grid gives 18 + 18 bytes and the 2 x 1
    // rectangle 18 + 6.
    for (const auto& option : std::vector<std::vector<std::string>>{{"-y"}, {"-c", "2", "3", "2", "2"}}) {
        SCOPED_TRACE(option[0]);
        std::vector<std::string> args = with_header(option);
        args.push_back("g.dem");
        args.push_back("g.tga");
        const ToolResult r = run_tool(args, dir.path, "", Input::closed);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, size_line);
        // One word means -y, which takes the whole grid; the longer option is the -c rectangle.
        EXPECT_EQ(read_file(dir.file("g.tga")), option.size() == 1 ? small_raw_image() : rectangle_2_3_2_2());
    }
}

// The checks run in the order start column, start row, end column, end row, and the first that
// fails is the one reported. The case 2 1 5 1 breaks both the start row and the end column, and
// must name the start row.
TEST(CliRegionOptions, RangeChecksAreTheDialogues) {
    // The texts are compared byte for byte, uneven spacing included: this one has no blank before
    // the 3, the other three have one before their limit.
    const std::string start_column = "ERROR in start column range [ 1 <= start column <=3]\n";
    const std::string start_row = "ERROR in start row range [ 1 <= start row <= 2]\n";
    const std::string end_column = "ERROR in end column range [ start column <= end column <= 3]\n";
    const std::string end_row = "ERROR in end row range [ start row <= end row <= 2]\n";
    // Takes the numbers in the order of the command line, both columns and then both rows, which
    // is not the order in which they are checked. They stay text so that forms such as -0 and
    // 99999999999 reach the program unchanged. A number too large for 32 bits is still a whole
    // number, so it must give a range error and not the message about four whole numbers.
    auto c = [](const char* x1, const char* x2, const char* y1, const char* y2) {
        return with_header({"-c", x1, x2, y1, y2});
    };
    // The size report comes first; the image, already opened, is discarded
    // and nothing is left under its name.
    run_cases({
        {"x1 zero", c("0", "1", "1", "1"), "", 1, size_line, start_column, no_file},
        {"x1 negative zero", c("-0", "1", "1", "1"), "", 1, size_line, start_column, no_file},
        {"x1 beyond the grid", c("4", "4", "1", "1"), "", 1, size_line, start_column, no_file},
        {"y1 zero", c("1", "1", "0", "1"), "", 1, size_line, start_row, no_file},
        {"y1 checked before x2", c("2", "1", "5", "1"), "", 1, size_line, start_row, no_file},
        {"x2 below x1", c("2", "1", "1", "1"), "", 1, size_line, end_column, no_file},
        {"x2 beyond the grid", c("1", "4", "1", "1"), "", 1, size_line, end_column, no_file},
        {"y2 below y1", c("1", "1", "2", "1"), "", 1, size_line, end_row, no_file},
        {"y2 beyond the grid", c("1", "1", "1", "3"), "", 1, size_line, end_row, no_file},
        {"x1 beyond 32 bits clamps", c("99999999999", "1", "1", "1"), "", 1, size_line, start_column, no_file},
        {"x2 beyond 32 bits clamps", c("1", "99999999999", "1", "1"), "", 1, size_line, end_column, no_file},
        {"y2 far below 32 bits clamps", c("1", "1", "1", "-99999999999"), "", 1, size_line, end_row, no_file},
        {"x1 the most negative 32-bit number", c("-2147483648", "1", "1", "1"), "", 1, size_line, start_column, no_file},
    });
}

// Bad numbers are refused while the options are read, unlike numbers out of range, which need the
// grid's shape. The empty standard output shows the difference: here not even the size line is
// printed.
TEST(CliRegionOptions, NumbersAreWholeDecimalNumbers) {
    const std::string message = "Error: -c needs four whole numbers\n";
    // Built in steps because the bad words share one expected result; the cases that place the bad
    // word elsewhere are added after the loop.
    std::vector<Case> cases;
    // Found while the options are read: nothing is opened, nothing asked.
    for (const char* bad : {"x", "", " 1", "1 ", "1.0", "0x1", "1e3", "+", "-", "--1", "+-1", "1-", "１", "-h",
                            "-y"}) {
        // The bad word is put in fourth place, behind three good numbers, so a reader that stopped
        // checking early would accept it. The words -h and -y belong to -c here and count as bad
        // numbers, not as options. The word also serves as the name of the case.
        cases.push_back({bad, with_header({"-c", "1", "1", "1", bad}), "\n", 1, "", message, no_file});
    }
    // The same fault in first place, where the loop above does not put it.
    cases.push_back({"the first number", with_header({"-c", "a", "1", "1", "1"}), "\n", 1, "", message, no_file});
    // A later -c replaces an earlier good one, but the first error ends the matter: good numbers
    // that follow do not clear it.
    cases.push_back({"a later good -c does not repair it", with_header({"-c", "1", "1", "1", "x", "-c", "1", "1",
                                                                        "1", "1"}),
                     "\n", 1, "", message, no_file});
    // The argument after -c is taken by it: "-h" is not read as an option, so
    // no header file named "1" is opened.
    cases.push_back({"-h as an argument of -c", {"-c", "-h", "1", "1", "1"}, "\n", 1, "", message, no_file});
    run_cases(cases);
}

// With -m the coefficient comes from LOW and HIGH instead of a scan. Under -n it is 65535 / (HIGH
// - LOW + 1) and the level is (v - LOW) x c + 1; under -s it is 65535 / HIGH and the level is v x
// c, both divisions truncated. Samples are first clamped to the range, and no-data samples stay
// black.
TEST(CliScaleRange, ValueRangeWithoutTheScan) {
    // Ends before the closing line, because the clamping warning, when there is one, is printed
    // between the start of the conversion and Done!.
    const std::string convert = "Writing TGA header with width = 3  and height = 2 \nStarting conversion...\n";
    // -n -m 0 1000: 65535 / 1001 = 65.47, so 65; -1 is clamped to 0 and 1286
    // to 1000.
    const std::string normalized_0_1000 = tga_header(3, 2) + hex("00 83 41  00 05 C4  00 00 00"
                                                                 "00 01 00  00 E9 FD  00 2D 4C");
    // Two samples are counted, -1 and 1286. The no-data -9999 is also below 0 but is neither
    // clamped nor counted. For the bytes above, 258 x 65 + 1 = 16771 = 4183 hex, written 83 41,
    // and the clamped 1286 gives 1000 x 65 + 1 = 65001 = FDE9 hex.
    const std::string normalized_0_1000_log =
        "Scaling coefficent is 65 \n" + convert + "Warning: 2 samples outside 0..1000 were clamped\nDone!\n";
    // The range the scan finds (-1..1286) gives exactly the scanning run's
    // image (coefficient 50 both ways).
    const std::string scanned_normalized = tga_header(3, 2) + hex("00 97 32  00 FB 96  00 00 00"
                                                                  "00 01 00  00 5F FB  00 CB 3A");
    // Under -s the lowest value is not subtracted, so a negative sample wraps modulo 65536: -1 x
    // 50 = -50 becomes 65486 = FFCE hex. For 258 the level is 12900 = 3264 hex, one coefficient
    // and 1 less than the 12951 it gets under -n above.
    const std::string scanned_scaled = tga_header(3, 2) + hex("00 64 32  00 C8 96  00 00 00"
                                                              "00 CE FF  00 2C FB  00 98 3A");
    // The edges of the two formulas are here. A range of one value gives -n the coefficient 65535
    // / 1, yet each valid sample lands on 0 x 65535 + 1 = 1. The full range gives 65535 / 65536 =
    // 0, again level 1. For -s with HIGH 0 there is nothing to divide by, and the coefficient is
    // 1. With -s, LOW only takes part in the clamping: -32768..32767 divides by 32767, not by
    // 65536.
    run_cases({
        {"-n -m", with_header({"-y", "-n", "-m", "0", "1000"}), "", 0, size_line, normalized_0_1000_log,
         normalized_0_1000},
        {"-m before -n", with_header({"-y", "-m", "0", "1000", "-n"}), "", 0, size_line, normalized_0_1000_log,
         normalized_0_1000},
        {"-m with signs", with_header({"-y", "-n", "-m", "+0", "+1000"}), "", 0, size_line, normalized_0_1000_log,
         normalized_0_1000},
        {"a later -m overrides an earlier one", with_header({"-y", "-n", "-m", "5", "6", "-m", "0", "1000"}), "", 0,
         size_line, normalized_0_1000_log, normalized_0_1000},
        {"-s -m: minimum 0, 65535 / 1000 = 65", with_header({"-y", "-s", "-m", "0", "1000"}), "", 0, size_line,
         "Scaling coefficent is 65 \n" + convert + "Warning: 2 samples outside 0..1000 were clamped\nDone!\n",
         tga_header(3, 2) + hex("00 82 41  00 04 C4  00 00 00"
                                "00 00 00  00 E8 FD  00 2C 4C")},
        {"-n -m with the scanned range", with_header({"-y", "-n", "-m", "-1", "1286"}), "", 0, size_line,
         "Scaling coefficent is 50 \n" + convert + "Done!\n", scanned_normalized},
        {"-s -m with the scanned range", with_header({"-y", "-s", "-m", "-1", "1286"}), "", 0, size_line,
         "Scaling coefficent is 50 \n" + convert + "Done!\n", scanned_scaled},
        {"one value: every valid sample becomes level 1", with_header({"-y", "-n", "-m", "500", "500"}), "", 0,
         size_line, "Scaling coefficent is 65535 \n" + convert + "Warning: 5 samples outside 500..500 were clamped\nDone!\n",
         tga_header(3, 2) + hex("00 01 00  00 01 00  00 00 00"
                                "00 01 00  00 01 00  00 01 00")},
        {"a range above most samples", with_header({"-y", "-n", "-m", "1000", "2000"}), "", 0, size_line,
         // 1286 -> 286 x 65 + 1 = 18591; the rest become 1000 -> 1.
         "Scaling coefficent is 65 \n" + convert + "Warning: 4 samples outside 1000..2000 were clamped\nDone!\n",
         tga_header(3, 2) + hex("00 01 00  00 01 00  00 00 00"
                                "00 01 00  00 9F 48  00 01 00")},
        {"-s -m 0 0: nothing to scale, coefficient 1", with_header({"-y", "-s", "-m", "0", "0"}), "", 0, size_line,
         "Scaling coefficent is 1 \n" + convert + "Warning: 5 samples outside 0..0 were clamped\nDone!\n",
         tga_header(3, 2) + hex("00 00 00  00 00 00  00 00 00"
                                "00 00 00  00 00 00  00 00 00")},
        {"-s over the whole 16-bit range", with_header({"-y", "-s", "-m", "-32768", "32767"}), "", 0, size_line,
         // 65535 / 32767 = 2.00003, so 2; -1 x 2 wraps to 65534.
         "Scaling coefficent is 2 \n" + convert + "Done!\n",
         tga_header(3, 2) + hex("00 04 02  00 08 06  00 00 00"
                                "00 FE FF  00 0C 0A  00 58 02")},
        {"-n over the whole 16-bit range", with_header({"-y", "-n", "-m", "-32768", "32767"}), "", 0, size_line,
         "Scaling coefficent is 0 \n" + convert + "Done!\n",
         tga_header(3, 2) + hex("00 01 00  00 01 00  00 00 00"
                                "00 01 00  00 01 00  00 01 00")},
        {"-m with the dialogue", {"-n", "-m", "0", "1000", "-h", "g.hdr"}, "\n", 0, size_report(3, 2),
         normalized_0_1000_log, normalized_0_1000},
        {"-m with a rectangle: only its samples count", with_header({"-n", "-m", "0", "1000", "-c", "2", "3", "2",
                                                                     "2"}),
         "", 0, size_line,
         "Scaling coefficent is 65 \nWriting TGA header with width = 2  and height = 1 \nStarting conversion...\n"
         "Warning: 1 samples outside 0..1000 were clamped\nDone!\n",
         tga_header(2, 1) + hex("00 E9 FD  00 2D 4C")},
        {"a no-data region: black, no warning", with_header({"-n", "-m", "0", "100", "-c", "3", "3", "1", "1"}), "",
         0, size_line,
         // 65535 / 101 = 648.9, so 648.
         "Scaling coefficent is 648 \n" + conversion_log(1, 1), tga_header(1, 1) + hex("00 00 00")},
    });
}

// Fixes the order in which errors win. Unknown options come first, wherever they stand. Then the
// options are taken from left to right, -h opening its header at once, and the first failure ends
// the run. Only after the last option comes the check that -m has a scaling option.
TEST(CliScaleRange, Errors) {
    const std::string range = "Error: -m needs two whole numbers LOW <= HIGH in -32768..32767\n";
    // This can be judged only when all options are read, because -m may stand before its -n or -s.
    // Any error met while reading therefore comes before it.
    const std::string needs_scaling = "Error: -m needs -s or -n\n";
    // All found before any data file is opened: no image, nothing asked.
    run_cases({
        {"LOW above HIGH", with_header({"-n", "-m", "5", "1"}), "\n", 1, "", range, no_file},
        {"LOW below -32768", with_header({"-n", "-m", "-32769", "0"}), "\n", 1, "", range, no_file},
        {"HIGH above 32767", with_header({"-n", "-m", "0", "32768"}), "\n", 1, "", range, no_file},
        {"beyond 32 bits", with_header({"-n", "-m", "99999999999", "99999999999"}), "\n", 1, "", range, no_file},
        {"not a number", with_header({"-n", "-m", "a", "1"}), "\n", 1, "", range, no_file},
        {"empty", with_header({"-n", "-m", "1", ""}), "\n", 1, "", range, no_file},
        {"a fraction", with_header({"-n", "-m", "1.5", "2"}), "\n", 1, "", range, no_file},
        {"trailing blank", with_header({"-n", "-m", "1", "2 "}), "\n", 1, "", range, no_file},
        {"-h as an argument of -m", {"-n", "-m", "-h", "1", "-h", "g.hdr"}, "\n", 1, "", range, no_file},
        {"without -s or -n", with_header({"-m", "0", "100"}), "\n", 1, "", needs_scaling, no_file},
        {"unknown options are refused before -m is looked at", with_header({"-m", "0", "100", "-x", "-S", "-N"}), "\n",
         1, "", "Error: unknown option -x\nelevpack --help lists the options\n", no_file},
        {"a bad range is found while reading", with_header({"-m", "5", "1"}), "\n", 1, "", range, no_file},
        {"-c errors come before the missing scaling", with_header({"-m", "0", "100", "-c", "1", "1", "1", "x"}),
         "\n", 1, "", "Error: -c needs four whole numbers\n", no_file},
        {"header read at once, before the missing scaling", {"-m", "0", "100", "-h", "none.hdr"}, "\n", 1, "",
         "Error opening header file none.hdr\nReason: No such file or directory\n", no_file},
        {"-m error before a later header", {"-n", "-m", "5", "1", "-h", "none.hdr"}, "\n", 1, "", range, no_file},
        {"header error before a later -m", {"-h", "none.hdr", "-n", "-m", "5", "1"}, "\n", 1, "",
         "Error opening header file none.hdr\nReason: No such file or directory\n", no_file},
        {"-c error before a later -m error", with_header({"-c", "1", "x", "1", "1", "-n", "-m", "5", "1"}), "\n", 1,
         "", "Error: -c needs four whole numbers\n", no_file},
    });
}

// Under -q the size line, the scan messages and the conversion log go away, while warnings and
// errors stay on standard error. The dialogue also stays, since its questions must be seen to be
// answered; to get an empty standard output the region has to come from -y or -c.
TEST(CliQuiet, OnlyErrorsAndWarnings) {
    // The fixture scaled by its own range -1..1286: the coefficient is 65535 / 1288 = 50.88, so
    // 50, and 258 becomes 259 x 50 + 1 = 12951 = 3297 hex, written 97 32.
    const std::string normalized = tga_header(3, 2) + hex("00 97 32  00 FB 96  00 00 00"
                                                          "00 01 00  00 5F FB  00 CB 3A");
    // The no-data case has no valid sample to scan, yet the run succeeds with a black pixel and a
    // warning that begins with a blank. With -m no scan takes place, and the warning that remains
    // is the one about clamped samples.
    run_cases({
        {"-q -y", with_header({"-q", "-y"}), "", 0, "", "", small_raw_image()},
        {"-y -q", with_header({"-y", "-q"}), "", 0, "", "", small_raw_image()},
        {"-q -c", with_header({"-q", "-c", "2", "3", "2", "2"}), "", 0, "", "", rectangle_2_3_2_2()},
        {"-q -n -y: no scan messages", with_header({"-q", "-n", "-y"}), "", 0, "", "", normalized},
        {"-q with the dialogue keeps standard output", with_header({"-q"}), "\n", 0, size_report(3, 2), "",
         small_raw_image()},
        {"-q with a rectangle from the dialogue", with_header({"-q"}), "n\n2\n3\n2\n2\n", 0,
         size_report(3, 2) + rectangle_prompts(3, 2), "", rectangle_2_3_2_2()},
        {"-q keeps the no-data warning", with_header({"-q", "-n", "-c", "3", "3", "1", "1"}), "", 0, "",
         " Warning: Nodata area (probably sea) conversion!\n", tga_header(1, 1) + hex("00 00 00")},
        {"-q keeps the clamping warning", with_header({"-q", "-n", "-m", "0", "1000", "-y"}), "", 0, "",
         "Warning: 2 samples outside 0..1000 were clamped\n",
         tga_header(3, 2) + hex("00 83 41  00 05 C4  00 00 00"
                                "00 01 00  00 E9 FD  00 2D 4C")},
        {"-q keeps a range error", with_header({"-q", "-c", "0", "1", "1", "1"}), "", 1, "",
         "ERROR in start column range [ 1 <= start column <=3]\n", no_file},
        {"-q keeps a dialogue range error", with_header({"-q"}), "n\n1\n1\n1\n3\n", 1,
         size_report(3, 2) + rectangle_prompts(3, 2), "ERROR in end row range [ start row <= end row <= 2]\n", no_file},
        {"-q keeps an option error", with_header({"-q", "-m", "0", "1"}), "", 1, "", "Error: -m needs -s or -n\n",
         no_file},
        {"-q keeps a header error", {"-q", "-h", "none.hdr", "-y"}, "", 1, "",
         "Error opening header file none.hdr\nReason: No such file or directory\n", no_file},
        {"-q as an argument of -c is not quiet", with_header({"-c", "1", "1", "1", "-q"}), "", 1, "",
         "Error: -c needs four whole numbers\n", no_file},
    });
}

// Errors in opening, reading and writing the files must come through -q in full, with the reason
// on its own line where the system gives one.
TEST(CliQuiet, ErrorsOfTheFilesStay) {
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    write_file(dir.file("g.dem"), small_grid());
    // One byte short of the 3 x 2 x 2 = 12 the header asks for, the smallest shortage there can
    // be.
    write_file(dir.file("short.dem"), small_grid().substr(0, 11));
    struct Row { const char* name; std::vector<std::string> args; std::string err; };
    // On Linux, /dev/full can be opened but refuses each write for lack of space, so that row
    // reaches the write error after a successful open. The last row fails at the open itself,
    // because its folder does not exist.
    const Row rows[] = {
        {"missing grid", {"-q", "-y", "-h", "g.hdr", "none.dem", "g.tga"}, "Error opening input file none.dem\nReason: No such file or directory\n"},
        {"short grid", {"-q", "-y", "-h", "g.hdr", "short.dem", "g.tga"},
         "Error: input file short.dem is too short (11 bytes, 12 needed)\n"},
        {"full disk", {"-q", "-n", "-y", "-h", "g.hdr", "g.dem", "/dev/full"},
         "Error writing output file /dev/full\nReason: No space left on device\n"},
        {"image cannot be created", {"-q", "-y", "-h", "g.hdr", "g.dem", "missing/g.tga"},
         "Error opening output file missing/g.tga\nReason: No such file or directory\n"},
    };
    // The rows can share one folder because they read only the files written above, and none of
    // them depends on an image another has left.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolResult r = run_tool(row.args, dir.path, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
}

// Arguments of the new options must stand before the two file names, and
// with exactly two arguments no option is examined.
TEST(CliOptionArguments, CountedBeforeTheFileNames) {
    // All rows run in this one folder, so g.dem must survive them. The two rows with only two
    // arguments name g.dem as the image and fail on the grid; the last row still finds its 12
    // bytes.
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    write_file(dir.file("g.dem"), small_grid());
    struct Row { const char* name; std::vector<std::string> args; int status; std::string out; std::string err; };
    // The last two words are set aside for the file names before an option's arguments are
    // counted. In -c 1 2 3 4 g.dem the words 4 and g.dem are those names, which leaves -c three
    // numbers. The count is checked before the numbers are read, so -c x gives the count error. In
    // the last row no -h is given and the default shape needs 4800 x 6000 x 2 = 57600000 bytes.
    const Row rows[] = {
        {"-c with three numbers", {"-h", "g.hdr", "-c", "1", "2", "3", "g.dem", "g.tga"}, 1, "",
         "Error: -c needs 4 arguments before the grid and image file names\n"},
        {"-c alone", {"-h", "g.hdr", "-c", "g.dem", "g.tga"}, 1, "",
         "Error: -c needs 4 arguments before the grid and image file names\n"},
        {"-c without the image name", {"-c", "1", "2", "3", "4", "g.dem"}, 1, "",
         "Error: -c needs 4 arguments before the grid and image file names\n"},
        {"count checked before the numbers", {"-c", "x", "g.dem", "g.tga"}, 1, "",
         "Error: -c needs 4 arguments before the grid and image file names\n"},
        {"-m with one number", {"-h", "g.hdr", "-n", "-m", "0", "g.dem", "g.tga"}, 1, "",
         "Error: -m needs 2 arguments before the grid and image file names\n"},
        {"-m alone", {"-n", "-m", "g.dem", "g.tga"}, 1, "",
         "Error: -m needs 2 arguments before the grid and image file names\n"},
        {"header read before the count error", {"-h", "none.hdr", "-c", "1", "g.dem", "g.tga"}, 1, "",
         "Error opening header file none.hdr\nReason: No such file or directory\n"},
        {"two arguments: -y is the grid name", {"-y", "g.dem"}, 1, "",
         "Error opening input file -y\nReason: No such file or directory\n"
         "Options stand before the grid and image file names\n"},
        {"two arguments: -q is the grid name", {"-q", "g.dem"}, 1, "",
         "Error opening input file -q\nReason: No such file or directory\n"
         "Options stand before the grid and image file names\n"},
        {"three arguments: -y is an option", {"-y", "g.dem", "g.tga"}, 1, ".DEM file width = 4800, height = 6000\n",
         "Warning: g.hdr is not read; give it with -h g.hdr\n"
         "Error: input file g.dem is too short (12 bytes, 57600000 needed)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(dir.file("g.tga").c_str());
        // A line is waiting as an answer, but the expected outputs contain no question: each of
        // these runs stops before the dialogue or does not need it.
        const ToolResult r = run_tool(row.args, dir.path, "\n");
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

// A 5 x 4 grid with distinct samples, a negative and a no-data one, for
// comparing the options with the dialogue on larger rectangles.
std::string five_by_four() {
    // Each valid sample has two different bytes, and no two samples are equal, so a swapped byte
    // order or a rectangle shifted by one column or row changes the image.
    return grid_bytes({0x0102, 0x0304, 0x0506, 0x0708, 0x090A,
                       0x0B0C, -9999, 0x0D0E, 0x0F10, 0x1112,
                       -300, 0x1314, 0x1516, 0x1718, 0x191A,
                       0x1B1C, 0x1D1E, 0x1F20, 0x2122, 0x2324});
}

// All that a run shows to its caller, kept together so that two runs can be compared field by
// field.
struct Outcome {
    int status;
    std::string out;
    std::string err;
    std::string image;
};

// Runs in a folder of its own, so the two runs being compared cannot see each other's image. The
// header follows the options under test, so a -c among them is read before the shape of the grid
// is known.
Outcome run_on_five_by_four(std::vector<std::string> args, const std::string& input) {
    TempDir dir;
    write_file(dir.file("g.hdr"), "NCOLS 5\nNROWS 4\n");
    write_file(dir.file("g.dem"), five_by_four());
    for (const char* a : {"-h", "g.hdr", "g.dem", "g.tga"}) args.push_back(a);
    const ToolResult r = run_tool(args, dir.path, input);
    // The image is read into the result here because the folder object ends with this call.
    return {r.status, r.out, r.err, image_or_absence(dir.file("g.tga"))};
}

// Takes the dialogue as the reference: each rectangle is given once as answers and once with -c,
// and status, standard error and image must agree. Only standard output may differ, as the
// questions are missing from the run with -c.
TEST(CliRegionOptions, SameAsTheDialogue) {
    struct Rectangle { const char* x1; const char* x2; const char* y1; const char* y2; };
    // Besides the whole grid there are an inner rectangle, the last sample, the first column, part
    // of the first row and a single sample, the no-data one. In the rows that fail a check, 1 5 5
    // 4 has both a start row beyond the grid and an end row below it.
    const Rectangle rectangles[] = {
        {"1", "5", "1", "4"}, {"2", "4", "2", "3"}, {"5", "5", "4", "4"}, {"1", "1", "1", "4"},
        {"3", "5", "1", "1"}, {"2", "2", "2", "2"},
        // Each of the four checks.
        {"0", "5", "1", "4"}, {"1", "5", "5", "4"}, {"3", "2", "1", "4"}, {"1", "5", "3", "2"},
    };
    // Raw, scaled and normalized runs. The last two also compare the range found by the scan,
    // which covers the rectangle and not the grid.
    const std::vector<std::vector<std::string>> scaling = {{}, {"-s"}, {"-n"}};
    const std::string size = ".DEM file width = 5, height = 4\n";
    for (const auto& options : scaling) {
        for (const Rectangle& r : rectangles) {
            SCOPED_TRACE((options.empty() ? std::string("raw") : options[0]) + " " + r.x1 + " " + r.x2 + " " + r.y1 +
                         " " + r.y2);
            // The answers follow the order of the questions: n to refuse the whole grid, then both
            // columns, then both rows.
            const Outcome asked = run_on_five_by_four(
                options, std::string("n\n") + r.x1 + "\n" + r.x2 + "\n" + r.y1 + "\n" + r.y2 + "\n");
            std::vector<std::string> given = options;
            for (const char* a : {"-c", r.x1, r.x2, r.y1, r.y2}) given.push_back(a);
            const Outcome told = run_on_five_by_four(given, "");
            // Expected in full even for a rectangle whose first number is wrong: the dialogue asks
            // for all four numbers before it checks any of them.
            EXPECT_EQ(asked.out, size_report(5, 4) + rectangle_prompts(5, 4));
            EXPECT_EQ(told.out, size);
            EXPECT_EQ(told.status, asked.status);
            EXPECT_EQ(told.err, asked.err);
            // For the rectangles that fail, both sides must be no_file, so neither way of asking
            // may leave an image behind.
            EXPECT_EQ(told.image, asked.image);
        }
    }
    // -y gives what answering the question gives.
    for (const auto& options : scaling) {
        SCOPED_TRACE(options.empty() ? std::string("raw -y") : options[0] + " -y");
        std::vector<std::string> given = options;
        given.push_back("-y");
        const Outcome told = run_on_five_by_four(given, "");
        // An empty line means yes, so both answers must give the image that -y gives.
        for (const char* answer : {"y\n", "\n"}) {
            const Outcome asked = run_on_five_by_four(options, answer);
            EXPECT_EQ(told.status, 0);
            EXPECT_EQ(told.out, size);
            EXPECT_EQ(told.err, asked.err);
            EXPECT_EQ(told.image, asked.image);
            // 18 + 3 x 5 x 4 = 78 bytes. Without this check two runs that both left no image would
            // count as equal.
            EXPECT_EQ(told.image.size(), 18u + 3u * 5u * 4u);
        }
    }
}

// Two neighbouring tiles that share a column: with one -m range the shared
// samples get the same level in both images, whatever else each tile holds.
TEST(CliScaleRange, OverlappingTilesMatch) {
    // Scanned on their own the tiles would not match: west spans 100..1991, with coefficient 34
    // and level 64295 for 1991, while in east 1991 is the lowest sample and gets level 1.
    TempDir dir;
    write_file(dir.file("tile.hdr"), "NCOLS 3\nNROWS 1\n");
    write_file(dir.file("west.dem"), grid_bytes({100, 1991, 500}));
    write_file(dir.file("east.dem"), grid_bytes({1991, 2500, 3000}));
    // The range 0..3000 takes in every sample of both tiles, so nothing is clamped and no warning
    // breaks the empty standard error expected below.
    const std::vector<std::string> options = {"-q", "-y", "-n", "-m", "0", "3000", "-h", "tile.hdr"};
    for (const char* tile : {"west", "east"}) {
        std::vector<std::string> args = options;
        args.push_back(std::string(tile) + ".dem");
        args.push_back(std::string(tile) + ".tga");
        const ToolResult r = run_tool(args, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // 65535 / 3001 = 21.8, so 21: 1991 -> 1991 x 21 + 1 = 41812 (A3 54) in both.
    EXPECT_EQ(read_file(dir.file("west.tga")), tga_header(3, 1) + hex("00 35 08  00 54 A3  00 05 29"));
    // The highest sample, 3000, gets 3000 x 21 + 1 = 63001 = F619 hex. A level under -n cannot
    // wrap: the range holds HIGH - LOW + 1 values, and that number times the truncated coefficient
    // is at most 65535.
    EXPECT_EQ(read_file(dir.file("east.tga")), tga_header(3, 1) + hex("00 54 A3  00 15 CD  00 19 F6"));
}

// A pipe can be read only once: enough for a scaled run with -m.
TEST(CliScaleRange, ScaledRunFromAPipe) {
    // Without -m a normalized run has to read the grid twice, once for its range and once to
    // convert it. With the range given, one pass is enough, and the grid can come from standard
    // input.
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    write_file(dir.file("g.dem"), small_grid());
    // The prefix stands before the program on the shell's command line, so cat feeds its standard
    // input. The option -y is needed as well, since an answer to the dialogue would have to come
    // from the same stream as the samples.
    const ToolResult r = run_tool({"-q", "-y", "-n", "-m", "-1", "1286", "-h", "g.hdr", "/dev/stdin", "g.tga"},
                                  dir.path, "", Input::text, "cat g.dem |");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The bytes a scanning run on the file itself gives, because -1..1286 is the range a scan
    // would find.
    EXPECT_EQ(read_file(dir.file("g.tga")), tga_header(3, 2) + hex("00 97 32  00 FB 96  00 00 00"
                                                                   "00 01 00  00 5F FB  00 CB 3A"));
}

// The progress display appears on a terminal, so these runs need run_tool_on_terminal. The tile
// has the default shape and is read without a header.
TEST(CliOptionsOnATerminal, OnePassWithRangeAndNoProgressWhenQuiet) {
    TempDir dir;
    make_default_tile(dir.file("tile.dem"));
    // One progress display only: the conversion pass; no scan.
    const ToolResult ranged = run_tool_on_terminal({"-y", "-n", "-m", "0", "1234", "tile.dem", "tile.tga"}, dir.path);
    EXPECT_EQ(ranged.status, 0);
    EXPECT_EQ(ranged.out, ".DEM file width = 4800, height = 6000\n");
    // The whole text has to match, so the display of a scan ahead of the coefficient line would
    // fail. The number of steps before 100% is left open. After 100% the line is overwritten with
    // blanks, so that Done! starts on a clean line. The coefficient is 65535 / 1235 = 53.06, so
    // 53.
    EXPECT_TRUE(std::regex_match(ranged.err, std::regex("Scaling coefficent is 53 \n"
                                                        "Writing TGA header with width = 4800  and height = 6000 \n"
                                                        "Starting conversion...\n"
                                                        "(\\r +[0-9]+%)*\\r100%\\r +\\rDone!\n")))
        << ranged.err;

    // Without -m this run makes both passes, the scan and the conversion, and neither may show
    // progress or a message even on a terminal.
    const ToolResult quiet = run_tool_on_terminal({"-q", "-y", "-n", "tile.dem", "tile.tga"}, dir.path);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    // Compares the 18 header bytes and the first pixel only, as the full image has 86,400,000
    // pixel bytes. FF7B hex is 65403 = 1234 x 53 + 1, the level of a sample 1234 above the lowest
    // under coefficient 53.
    EXPECT_EQ(std::string(read_file(dir.file("tile.tga")), 0, 21), tga_header(4800, 6000) + hex("00 7B FF"));
}

}  // namespace

// The command line as the option table reads it: unknown options, images
// named for formats elevpack does not write, -f in any case, --help and
// --version, and the look for -i stepping over each option's arguments as the
// parser does. Each row runs in a folder holding g.hdr, g.dem and h.dem and
// names every file the run made, with its bytes; a refused run makes none.
namespace command_line {

const char* const help_hint = "elevpack --help lists the options\n";

// The option is named exactly as typed, and the pointer to --help follows on a second line.
std::string unknown(const std::string& option) {
    return "Error: unknown option " + option + "\n" + help_hint;
}

// The extension is repeated as the user spelled it, so .TIFF is not turned into .tiff.
std::string not_written(const std::string& extension) {
    return "Error: elevpack does not write " + extension +
           " images; name the image .tga, .png, .r16 or .raw, or choose the format with -f\n";
}

// h.dem, beside the 3 x 2 fixture: 5 -9999 7 / 300 1 2.
std::string second_grid() { return grid_bytes({5, -9999, 7, 300, 1, 2}); }

// One line for each grid in the order given, then a line for all of them: the lowest minimum and
// the highest maximum, and the sums 5 + 5 = 10 valid and 1 + 1 = 2 no-data samples.
const char* const value_table = "file\tcolumns\trows\tbyte_order\tnodata\tmin\tmax\tvalid\tnodata_samples\n"
                                "g.dem\t3\t2\tbig-endian\t-9999\t-1\t1286\t5\t1\n"
                                "h.dem\t3\t2\tbig-endian\t-9999\t1\t300\t5\t1\n"
                                "all\t-\t-\t-\t-\t-1\t1286\t10\t2\n";

// The fixture's levels as RAW words, low byte first and high byte first.
std::string small_r16() { return hex("02 01  04 03  00 00  FF FF  06 05  2C 01"); }
// RAW output has neither a header nor the zero byte of a TGA pixel, so the six samples take 12
// bytes. No-data is 0, and -1 is FF FF in both byte orders.
std::string small_r16be() { return hex("01 02  03 04  00 00  FF FF  05 06  01 2C"); }

// The name is a string and not a pointer, because some tests put it together in a loop. The shell
// prefix stands last and has a default, so that most rows can leave it out.
struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::map<std::string, std::string> made;  // the files the run leaves, with their bytes
    std::string shell_prefix = "";
};

// Besides status and output this compares the folder's contents after the run with the three
// fixtures plus the files named in made. A row with an empty made thus demands that the run leaves
// nothing behind, not even a partial image or a temporary file.
void check_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir.file("g.hdr"), small_header());
        write_file(dir.file("g.dem"), small_grid());
        write_file(dir.file("h.dem"), second_grid());
        const ToolResult r = run_tool(row.args, dir.path, "", Input::text, row.shell_prefix);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        std::set<std::string> expected = {"g.hdr", "g.dem", "h.dem"};
        for (const auto& [name, bytes] : row.made) {
            expected.insert(name);
            // A file that was expected but not made shows up as no_file in the failure message.
            EXPECT_EQ(image_or_absence(dir.file(name)), bytes) << name;
        }
        // Compares the complete set of names, so one file too many fails the row just as one too
        // few does.
        EXPECT_EQ(entries(dir.path), expected);
    }
}

// Wraps the options in a run that asks nothing and, when it succeeds without a warning, prints
// nothing. Rows built with it can expect two empty outputs and show only what their own options
// change.
std::vector<std::string> quiet_run(std::vector<std::string> options, const std::string& image) {
    options.insert(options.begin(), {"-q", "-y"});
    // Each name is spelled out as a string because a braced list in a range-based for needs a
    // single element type, and image already is a string.
    for (const std::string& name : {std::string("-h"), std::string("g.hdr"), std::string("g.dem"), image})
        options.push_back(name);
    return options;
}

// The whole command line is searched for unknown options first, so they win over a missing header,
// a bad number and a refused image name. The search must step over the arguments of known options,
// or the -1 of -m would be reported as unknown.
TEST(CliCommandLine, UnknownOptionsStopTheRunBeforeAnythingIsRead) {
    // -1 1286 is the scanned range: the image of a plain -n run.
    const std::string normalized = tga_header(3, 2) + hex("00 97 32  00 FB 96  00 00 00"
                                                          "00 01 00  00 5F FB  00 CB 3A");
    // The two stray rows show where the look for -i and --help ends: at the first word that is
    // neither an option nor an option's argument. After it, both words are refused as unknown
    // although they are real options elsewhere. A single - is treated as a stray word and only
    // gives a warning.
    check_rows({
        {"-N, a slip for -n, first", {"-N", "-y", "-h", "g.hdr", "g.dem", "out.tga"}, 1, "", unknown("-N"), {}},
        {"-N after the other options", {"-y", "-h", "g.hdr", "-N", "g.dem", "out.tga"}, 1, "", unknown("-N"), {}},
        {"--normalize first", {"--normalize", "-y", "-h", "g.hdr", "g.dem", "out.tga"}, 1, "", unknown("--normalize"),
         {}},
        {"--normalize last", {"-y", "-h", "g.hdr", "--normalize", "g.dem", "out.tga"}, 1, "", unknown("--normalize"),
         {}},
        {"-Z first", {"-Z", "-q", "-y", "-h", "g.hdr", "g.dem", "out.tga"}, 1, "", unknown("-Z"), {}},
        {"-Z after an option's arguments", {"-q", "-c", "1", "3", "1", "2", "-Z", "-h", "g.hdr", "g.dem", "out.tga"},
         1, "", unknown("-Z"), {}},
        {"the first of several is named", {"-y", "-Z", "-N", "-h", "g.hdr", "g.dem", "out.tga"}, 1, "",
         unknown("-Z"), {}},
        // Found before the header is opened, and before -c's numbers are read.
        {"before a header that is not there", {"-h", "none.hdr", "-Z", "g.dem", "out.tga"}, 1, "", unknown("-Z"), {}},
        {"before a bad number", {"-c", "1", "x", "1", "1", "-Z", "-h", "g.hdr", "g.dem", "out.tga"}, 1, "",
         unknown("-Z"), {}},
        {"before an image name that is refused", {"-Z", "-h", "g.hdr", "g.dem", "out.tif"}, 1, "", unknown("-Z"), {}},
        {"--trust-source, a letter short", {"--trust-source", "-y", "-h", "g.hdr", "g.dem", "out.tga"}, 1, "",
         unknown("--trust-source"), {}},
        {"-- alone", {"--", "-y", "-h", "g.hdr", "g.dem", "out.tga"}, 1, "", unknown("--"), {}},
        {"with -i, before any table", {"-h", "g.hdr", "-Z", "-i", "g.dem", "h.dem"}, 1, "", unknown("-Z"), {}},
        {"-i after a word that is no option", {"-y", "stray", "-i", "g.dem", "out.tga"}, 1, "", unknown("-i"), {}},
        {"--help after a word that is no option", {"-y", "stray", "--help", "g.dem", "out.tga"}, 1, "",
         unknown("--help"), {}},
        // What an option takes is its own, whatever it looks like; "-" alone
        // names a file.
        {"-m's numbers that begin with -", quiet_run({"-n", "-m", "-1", "1286"}, "out.tga"), 0, "", "",
         {{"out.tga", normalized}}},
        {"a header named like an option", {"-q", "-y", "-h", "-Z", "g.dem", "out.tga"}, 1, "",
         "Error opening header file -Z\nReason: No such file or directory\n", {}},
        {"- alone is a word, ignored", quiet_run({"-"}, "out.tga"), 0, "",
         "Warning: - is ignored; the last two names are the grid and the image\n", {{"out.tga", small_raw_image()}}},
    });
}

// An image name with the extension of a format that is not written is refused unless -f names the
// format. With -f the run goes ahead and keeps the name as given, so out.tif may hold TGA bytes.
TEST(CliCommandLine, ImagesOfFormatsNotWrittenNeedTheFormatNamed) {
    struct Extension {
        const char* extension;
        const char* format;  // given with -f
        std::string image;
    };
    // The extensions and the format words come in mixed case, since neither may depend on it.
    const Extension extensions[] = {
        {".tif", "tga", small_raw_image()}, {".TIFF", "r16", small_r16()}, {".jpg", "R16BE", small_r16be()},
        {".Jpeg", "Tga", small_raw_image()}, {".BMP", "tga", small_raw_image()}, {".gif", "r16", small_r16()},
        {".WebP", "TGA", small_raw_image()}, {".exr", "r16be", small_r16be()},
    };
    std::vector<Row> rows;
    // Two rows for each extension: refused without -f, and written in the named format with it.
    for (const Extension& e : extensions) {
        const std::string image = std::string("out") + e.extension;
        rows.push_back({image + " refused", quiet_run({}, image), 1, "", not_written(e.extension), {}});
        rows.push_back({image + " with -f " + e.format, quiet_run({"-f", e.format}, image), 0, "", "",
                        {{image, e.image}}});
    }
    // Only the text after the last dot counts: out.tif.tga is accepted, and outtif has no
    // extension at all. In the row with -i the table for the readable grid is still printed in
    // full, and the missing x.TIF then makes the status 1.
    const std::vector<Row> more = {
        // Refused before the header is read, and -f anywhere among the options
        // names the format.
        {"before a header that is not there", {"-h", "none.hdr", "g.dem", "out.tif"}, 1, "", not_written(".tif"), {}},
        {"-f after -h", {"-q", "-y", "-h", "g.hdr", "-f", "tga", "g.dem", "out.tif"}, 0, "", "",
         {{"out.tif", small_raw_image()}}},
        {"-f with a word that is no format", {"-f", "tiff", "-h", "g.hdr", "g.dem", "out.tif"}, 1, "",
         "Error: -f needs tga, png, r16 or r16be\n", {}},
        {"a tile set", quiet_run({"-t", "2"}, "out.Tif"), 1, "", not_written(".Tif"), {}},
        // Any other name is a TGA, as before.
        {"no extension", quiet_run({}, "out"), 0, "", "", {{"out", small_raw_image()}}},
        {"no dot", quiet_run({}, "outtif"), 0, "", "", {{"outtif", small_raw_image()}}},
        {".tif before the extension", quiet_run({}, "out.tif.tga"), 0, "", "", {{"out.tif.tga", small_raw_image()}}},
        {"an extension that begins like one", quiet_run({}, "out.tiffs"), 0, "", "",
         {{"out.tiffs", small_raw_image()}}},
        {"an extension of another kind", quiet_run({}, "out.dem"), 0, "", "", {{"out.dem", small_raw_image()}}},
        // With -i the last name is a grid, never an image.
        {"a grid named .TIF with -i", {"-h", "g.hdr", "-i", "g.dem", "x.TIF"}, 1,
         "file\tcolumns\trows\tbyte_order\tnodata\tmin\tmax\tvalid\tnodata_samples\n"
         "g.dem\t3\t2\tbig-endian\t-9999\t-1\t1286\t5\t1\n"
         "all\t-\t-\t-\t-\t-1\t1286\t5\t1\n",
         "Error opening input file x.TIF\nReason: No such file or directory\n", {}},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    check_rows(rows);
}

// The image names end in .img, which does not select PNG, so only the -f word can have chosen the
// format.
TEST(CliCommandLine, FormatWordInAnyCase) {
    TempDir dir;
    write_file(dir.file("g.hdr"), small_header());
    write_file(dir.file("g.dem"), small_grid());
    const ToolResult lower = run_tool(quiet_run({"-f", "png"}, "lower.img"), dir.path);
    EXPECT_EQ(lower.status, 0);
    const std::string png = read_file(dir.file("lower.img"));
    // The fixed signature of a PNG file. Without this check the comparisons below would also pass
    // if all the runs had written the same other format.
    EXPECT_EQ(png.substr(0, 8), hex("89 50 4E 47 0D 0A 1A 0A"));
    // Each round writes over upper.img, and its bytes must equal those of the lower-case run.
    for (const char* word : {"PNG", "Png", "pNg"}) {
        SCOPED_TRACE(word);
        const ToolResult r = run_tool(quiet_run({"-f", word}, "upper.img"), dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir.file("upper.img")), png);
    }
}

// Either word ends the run before anything is opened and even before unknown options are refused,
// and the first of the two wins. Behind an option that takes an argument it is only that argument,
// so -h --help looks for a header of that name.
TEST(CliCommandLine, HelpAndVersion) {
    // In the last two rows the shell sends standard output to /dev/full before the program starts,
    // so the text cannot be written. The run must then report it on standard error and end with
    // status 1.
    check_rows({
        {"--help", {"--help"}, 0, banner(), "", {}},
        {"--version", {"--version"}, 0, "elevpack " ELEVPACK_VERSION "\n", "", {}},
        {"no arguments: the usage on standard error", {}, 1, "", banner(), {}},
        {"--help among other options: nothing read or made", {"-n", "-h", "none.hdr", "--help", "g.dem", "out.tga"},
         0, banner(), "", {}},
        {"--help after an unknown option", {"-Z", "--help"}, 0, banner(), "", {}},
        {"--help with -i", {"-i", "--help", "g.dem"}, 0, banner(), "", {}},
        {"the first of the two decides", {"--version", "--help"}, 0, "elevpack " ELEVPACK_VERSION "\n", "", {}},
        // As an option's argument it is that option's.
        {"-h's header name", {"-h", "--help", "g.dem", "out.tga"}, 1, "",
         "Error opening header file --help\nReason: No such file or directory\n", {}},
        {"-f's word", {"-f", "--version", "g.dem", "out.tga"}, 1, "", "Error: -f needs tga, png, r16 or r16be\n", {}},
        {"the usage cannot be written", {"--help"}, 1, "", "Error writing standard output\n", {}, "exec >/dev/full;"},
        {"the version cannot be written", {"--version"}, 1, "", "Error writing standard output\n", {},
         "exec >/dev/full;"},
    });
}

// The look for -i steps over each option's arguments as the parser does:
// with any option before it, -i is found and the grids are the names after
// it. Arguments that do not begin with '-' show a look that takes too few
// (it would stop at the first of them and find no -i) or too many (it would
// step over -i).
TEST(CliCommandLine, ValueReportFoundAfterEveryOption) {
    struct Option {
        const char* word;
        std::vector<std::string> arguments;
    };
    // Each option comes with as many arguments as it takes. The expected table is the same for
    // all: -c does not narrow the report to its rectangle, and -m is accepted here without -s or
    // -n.
    const std::vector<Option> options = {
        {"-h", {"g.hdr"}}, {"-s", {}}, {"-n", {}}, {"-y", {}}, {"-c", {"1", "2", "1", "2"}},
        {"-g", {"5", "45", "6", "46"}}, {"-m", {"0", "100"}}, {"-q", {}}, {"-f", {"png"}}, {"-w", {}},
        {"-r", {"2", "2"}}, {"-t", {"2"}}, {"-j", {"3"}}, {"--trust-sources", {}},
    };
    std::vector<Row> rows;
    for (const Option& option : options) {
        // The header always comes first, so the row for -h gives it twice. The option under test
        // stands directly before -i, where a wrong count of its arguments would hide -i.
        std::vector<std::string> args = {"-h", "g.hdr", option.word};
        args.insert(args.end(), option.arguments.begin(), option.arguments.end());
        for (const char* name : {"-i", "g.dem", "h.dem"}) args.push_back(name);
        rows.push_back({option.word, args, 0, value_table, "", {}});
    }
    check_rows(rows);

    // Every option of the usage has its row, so a new option is looked for
    // here too.
    TempDir dir;
    const ToolResult help = run_tool({"--help"}, dir.path);
    // The word -i starts in the tested set because it is the option being looked for in each row
    // and has no row of its own.
    std::set<std::string> listed, tested = {"-i"};
    // Collects the options from the usage, where each begins a line after one blank. The match
    // starts at the line break, so the dash is at + 2, and the word runs up to the next blank. An
    // option printed in another layout would not be collected.
    for (std::size_t at = help.out.find("\n -"); at != std::string::npos; at = help.out.find("\n -", at + 1))
        listed.insert(help.out.substr(at + 2, help.out.find(' ', at + 2) - (at + 2)));
    for (const Option& option : options) tested.insert(option.word);
    // Equal sets catch both an option added to the usage without a row above and a row whose
    // option the usage does not list.
    EXPECT_EQ(listed, tested);
}

}  // namespace command_line
