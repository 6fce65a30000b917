// Header file cases shared by the in-memory and the end-to-end tests: the
// text of a header file named h.hdr, the grid it must give, and what the tool
// must write about it on standard error (nothing, warnings, or the error that
// stops the run).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/records.h"

struct HeaderCase {
    const char* name;
    std::string text;
    std::int32_t rows, columns, nodata;
    ByteOrder order;
    std::string messages;  // standard error of the header stage
    bool stops;            // the run ends with status 1 after the messages
    // What the binary writes instead, where it differs: a header whose
    // samples GDAL reads, given with -h as h.hdr for a grid empty.dem, is not
    // the header beside that grid.
    std::string binary_messages = "";
};

// The messages the binary writes for `c` when run as -h h.hdr empty.dem.
inline const std::string& binary_messages(const HeaderCase& c) {
    return c.binary_messages.empty() ? c.messages : c.binary_messages;
}

namespace header_text {

inline std::string not_read(const std::string& word) {
    return "Warning: header file h.hdr: " + word +
           " is not read; the keywords are NROWS, NCOLS and NODATA in capitals\n";
}
inline std::string set_to_zero(const std::string& keyword, const std::string& line) {
    return "Warning: header file h.hdr: " + keyword + " set to 0 by \"" + line + "\"\n";
}
inline std::string refused(const std::string& keyword, const std::string& value) {
    return "Error in header file h.hdr: " + keyword + " " + value + " is not supported\n";
}
// Samples GDAL reads, from a header that is not the grid's own.
inline std::string not_beside(const std::string& keyword, const std::string& value) {
    return "Error in header file h.hdr: " + keyword + " " + value +
           " is read through GDAL, which takes the header beside the grid\n"
           "empty.dem has no header beside it; GDAL reads the one at empty.hdr\n";
}
// A keyword in capitals that no piece showed whole.
inline std::string split(const std::string& word) {
    return "Warning: header file h.hdr: " + word +
           " is not read; it runs across the end of a 99-character piece, and each piece is read as a line of its "
           "own\n";
}
inline std::string after_nul(const std::string& word) {
    return "Warning: header file h.hdr: " + word +
           " is not read; it stands after a NUL byte, past which no keyword is looked for\n";
}
// A header with no line that is read: the shape stays the default one.
inline std::string sets_nothing() {
    return "Warning: header file h.hdr sets nothing; the grid keeps its shape of 6000 rows and 4800 columns\n";
}
inline std::string byte_order_refused(const std::string& word) {
    return "Error in header file h.hdr: byte order " + word + " is not supported\n";
}
inline const char* negative() {
    return "Error in header file h.hdr: negative number of rows or columns\n";
}

// Every key of the header that comes with the 30-arc-second tiles.
inline std::string tile_header(const char* end) {
    // The values must agree with each other for the case to stay silent: 4800 columns of 16 bits
    // in one band make 4800 * 2 = 9600 bytes, which is what both row-byte lines say.
    const char* lines[] = {"BYTEORDER      M",
                           "LAYOUT         BIL",
                           "NROWS          6000",
                           "NCOLS          4800",
                           "NBANDS         1",
                           "NBITS          16",
                           "BANDROWBYTES   9600",
                           "TOTALROWBYTES  9600",
                           "BANDGAPBYTES   0",
                           "NODATA         -9999",
                           "ULXMAP         -19.99583333333333",
                           "ULYMAP         89.99583333333334",
                           "XDIM           0.00833333333333",
                           "YDIM           0.00833333333333"};
    std::string text;
    // The line end also follows the last line. Passing it in lets the same keys be tested with LF
    // and with CR LF, where the CR must not become part of a value.
    for (const char* line : lines) text += std::string(line) + end;
    return text;
}

// What GDAL's raw writer puts beside a little-endian 16-bit grid.
inline const char* gdal_header() {
    return "BYTEORDER      I\nLAYOUT         BIL\nNROWS          5\nNCOLS          7\nNBANDS         1\n"
           "NBITS          16\nBANDROWBYTES   14\nTOTALROWBYTES  14\nPIXELTYPE      SIGNEDINT\n"
           "ULXMAP         10.25\nULYMAP         49.75\nXDIM           0.5\nYDIM           0.5\n"
           "NODATA         -9999\n";
}

}  // namespace header_text

inline std::vector<HeaderCase> header_cases() {
    using namespace header_text;
    const ByteOrder big = ByteOrder::big_endian, little = ByteOrder::little_endian;
    // 99 characters, then "NROWS 9": read as two pieces, so both count.
    const std::string long_line = "NCOLS 3 " + std::string(91, 'x') + "NROWS 9\n";
    // A comment of 99 characters whose text goes on with "NBITS 32": that is
    // not the start of a line, so nothing is refused.
    const std::string long_comment = "# " + std::string(97, 'c') + "NBITS 32\nNROWS 1\nNCOLS 1\n";
    std::string many_warnings = "NROWS 1\nNCOLS 1\n", many_messages;
    for (int i = 0; i < 1002; ++i) many_warnings += "nrows 5\n";
    for (int i = 0; i < 1000; ++i) many_messages += not_read("nrows");
    many_messages += "Warning: header file h.hdr: 2 more warnings not shown\n";
    const char* shape = "NROWS 2\nNCOLS 3\n";
    return {
        // Shape and no-data value, read in pieces wherever the keywords stand.
        {"blanks and CRLF", "NROWS         6000\r\nNCOLS 2\r\n", 6000, 2, -9999, big, "", false},
        {"every keyword", "NCOLS 4\nNROWS 3\nNODATA -32768\n", 3, 4, -32768, big, "", false},
        {"NODATA then blank", "NROWS 0\nNODATA -9999\n", 0, 4800, -9999, big, "", false},
        {"underscore after NODATA", "NROWS 0\nNODATA_VALUE -9999\n", 0, 4800, 0, big,
         set_to_zero("NODATA", "NODATA_VALUE -9999"), false},
        {"lower case ignored", "ncols 100\nNROWS 0\n", 0, 4800, -9999, big, not_read("ncols"), false},
        {"NROWS wins on a line", "NCOLS 10 NROWS 20\nNCOLS 0\n", 20, 0, -9999, big, "", false},
        {"keyword alone", "NROWS\nNCOLS 7\n", 0, 7, -9999, big, "", false},
        {"equals sign", "NCOLS = 4800\nNROWS 5\n", 5, 0, -9999, big, set_to_zero("NCOLS", "NCOLS = 4800"), false},
        {"only NCOLS", "NCOLS 0\n", 6000, 0, -9999, big, "", false},
        {"empty file", "", 6000, 4800, -9999, big, sets_nothing(), false},
        {"later line wins", "NROWS 5\nNCOLS 0\nNROWS 8\n", 8, 0, -9999, big, "", false},
        {"inside a word", "XNROWSY 0\nMYNCOLS 3\n", 0, 3, -9999, big, set_to_zero("NROWS", "XNROWSY 0"), false},
        {"plus sign", "NROWS +2\nNCOLS +0\n", 2, 0, -9999, big, "", false},
        {"tab and vertical tab", "NROWS\t\v 4\nNCOLS 0\n", 4, 0, -9999, big, "", false},
        {"line past 99 characters", long_line, 9, 3, -9999, big, "", false},
        {"piece boundary splits keyword", "NCOLS 0 " + std::string(88, 'x') + "NROWS 9\n", 6000, 0, -9999, big, "",
         false},
        {"huge number clamps", "NROWS 0\nNCOLS 0\nNODATA 99999999999999999999\n", 0, 0, 2147483647, big, "", false},
        {"huge negative clamps", "NROWS 0\nNODATA -99999999999\n", 0, 4800, -2147483647 - 1, big, "", false},
        {"digits end at first non-digit", "NROWS 1e3\nNCOLS 0\n", 1, 0, -9999, big, "", false},
        // A keyword in capitals that starts a line and is still not read says why.
        {"capitals across a piece end", std::string(96, ' ') + "NROWS 9\nNCOLS 3\n", 6000, 3, -9999, big,
         split("NROWS"), false},
        {"capitals after a NUL byte", std::string("\0NCOLS 3\nNROWS 2\n", 17), 2, 4800, -9999, big,
         after_nul("NCOLS"), false},
        {"NODATA_VALUE in capitals after a NUL byte", std::string("\0\0NODATA_VALUE 5\n", 17), 6000, 4800, -9999,
         big, after_nul("NODATA_VALUE") + sets_nothing(), false},
        {"capitals that fit the piece after the end", std::string(99, ' ') + "NROWS 9\n", 9, 4800, -9999, big, "",
         false},

        // Headers as they come, which must stay silent.
        {"30-arc-second tile header", tile_header("\n"), 6000, 4800, -9999, big, "", false},
        {"30-arc-second tile header, CRLF", tile_header("\r\n"), 6000, 4800, -9999, big, "", false},
        {"GDAL header", gdal_header(), 5, 7, -9999, little, "", false},
        {"comment line past 99 characters", long_comment, 1, 1, -9999, big, "", false},

        // Byte order: each word, any case; a later line overrides.
        {"BYTEORDER I", "BYTEORDER I\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, little, "", false},
        {"BYTEORDER L", "BYTEORDER L\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, little, "", false},
        {"BYTEORDER LSBFIRST", "BYTEORDER LSBFIRST\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, little, "", false},
        {"BYTEORDER M", "BYTEORDER M\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, big, "", false},
        {"BYTEORDER B", "BYTEORDER B\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, big, "", false},
        {"BYTEORDER MSBFIRST", "BYTEORDER MSBFIRST\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, big, "", false},
        {"byte order in lower case", "byteorder lsbfirst\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, little, "", false},
        {"byte order in mixed case", "  ByteOrder\ti\r\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, little, "", false},
        {"later byte order wins, big", "BYTEORDER I\nBYTEORDER M\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, big, "", false},
        {"later byte order wins, little", "BYTEORDER M\nBYTEORDER I\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, little, "",
         false},
        {"byte order on a last line without line end", "NROWS 2\nNCOLS 3\nBYTEORDER I", 2, 3, -9999, little, "",
         false},
        {"byte order word across pieces", "BYTEORDER" + std::string(95, ' ') + "I\nNROWS 2\nNCOLS 3\n", 2, 3, -9999,
         little, "", false},
        {"unknown byte order", "BYTEORDER X\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, big, byte_order_refused("X"), true},
        {"byte order as a number", "byteorder 1234\n", 6000, 4800, -9999, big, byte_order_refused("1234"), true},
        {"byte order without a word", "BYTEORDER\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, big, byte_order_refused(""),
         true},
        {"byte order inside a word is no keyword", "XBYTEORDER Q\nMY BYTEORDER Q\n", 6000, 4800, -9999, big,
         sets_nothing(), false},

        // Layouts the reader does not read, and the values it does.
        {"NBITS 32", "NBITS 32\n", 6000, 4800, -9999, big, refused("NBITS", "32"), true, not_beside("NBITS", "32")},
        {"nbits 8 as written", "nbits 8\n", 6000, 4800, -9999, big, refused("nbits", "8"), true,
         not_beside("nbits", "8")},
        {"NBITS 16.0 is no whole number", "NBITS 16.0\n", 6000, 4800, -9999, big, refused("NBITS", "16.0"), true},
        {"NBANDS 3", "NBANDS 3\n", 6000, 4800, -9999, big, refused("NBANDS", "3"), true},
        {"PIXELTYPE FLOAT", "PIXELTYPE FLOAT\n", 6000, 4800, -9999, big, refused("PIXELTYPE", "FLOAT"), true,
         not_beside("PIXELTYPE", "FLOAT")},
        {"PIXELTYPE UNSIGNEDINT", "PixelType UnsignedInt\n", 6000, 4800, -9999, big,
         refused("PixelType", "UnsignedInt"), true, not_beside("PixelType", "UnsignedInt")},
        {"SKIPBYTES 512", "SKIPBYTES 512\n", 6000, 4800, -9999, big, refused("SKIPBYTES", "512"), true},
        {"BANDROWBYTES padded", "NCOLS 4800\nBANDROWBYTES 9602\n", 6000, 4800, -9999, big,
         refused("BANDROWBYTES", "9602"), true},
        {"TOTALROWBYTES padded", "TOTALROWBYTES 9604\n", 6000, 4800, -9999, big, refused("TOTALROWBYTES", "9604"),
         true},
        {"NBITS without a value", "NBITS\n", 6000, 4800, -9999, big, refused("NBITS", ""), true},
        {"supported layout values", "nbits +16\nNBANDS 1\nSKIPBYTES 0\nPIXELTYPE signedint\nNROWS 2\nNCOLS 3\n", 2,
         3, -9999, big, "", false},
        {"ignored keys", "LAYOUT BIP\nBANDGAPBYTES 8\nULXMAP x\nULYMAP y\nXDIM 2\nYDIM 3\nCOLORS 9\nNROWS 2\nNCOLS 3\n",
         2, 3, -9999, big, "", false},
        // Row bytes are judged against the columns once the file is read.
        {"row bytes before NCOLS", "TOTALROWBYTES 6\nBANDROWBYTES 6\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, big, "",
         false},
        {"row bytes of the default before NCOLS", "TOTALROWBYTES 9600\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, big,
         refused("TOTALROWBYTES", "9600"), true},
        {"second row bytes line differs", "BANDROWBYTES 6\nTOTALROWBYTES 6\nBANDROWBYTES 8\nNROWS 2\nNCOLS 3\n", 2,
         3, -9999, big, refused("BANDROWBYTES", "8"), true},

        // The first refused line, in line order, whatever its kind; samples
        // that GDAL reads only when nothing else is refused.
        {"first of two layouts", "NBANDS 3\nNBITS 32\n", 6000, 4800, -9999, big, refused("NBANDS", "3"), true},
        {"samples GDAL reads, then an unknown byte order", "NBITS 8\nBYTEORDER Q\n", 6000, 4800, -9999, big,
         byte_order_refused("Q"), true},
        {"byte order before layout", "BYTEORDER Q\nNBITS 8\n", 6000, 4800, -9999, big, byte_order_refused("Q"), true},
        {"row bytes and leading bytes of samples GDAL reads are GDAL's",
         std::string(shape) + "TOTALROWBYTES 15\nSKIPBYTES 4\nNBITS 32\n", 2, 3, -9999, big, refused("NBITS", "32"),
         true, not_beside("NBITS", "32")},
        {"16-bit samples after leading bytes", std::string(shape) + "SKIPBYTES 4\nNBITS 16\n", 2, 3, -9999, big,
         refused("SKIPBYTES", "4"), true},
        {"layout before later row bytes", std::string(shape) + "BANDROWBYTES 6\nNBITS 32\nTOTALROWBYTES 16\n", 2, 3,
         -9999, big, refused("NBITS", "32"), true, not_beside("NBITS", "32")},
        {"several bands stay refused with samples GDAL reads", "NBITS 32\nNBANDS 3\n", 6000, 4800, -9999, big,
         refused("NBANDS", "3"), true},

        // The order of the checks: a negative shape first, then the refused
        // line; warnings only when the file passes.
        {"negative before refused", "NROWS -1\nNBITS 32\nncols 5\n", -1, 4800, -9999, big, negative(), true},
        {"refused before warnings", "ncols 5\nNCOLS = 3\nNBITS 32\n", 6000, 0, -9999, big, refused("NBITS", "32"),
         true, not_beside("NBITS", "32")},

        // Warnings, in line order; the run goes on.
        {"warnings in line order", "nrows 5\nNCOLS = 3\nNodata_Value -1\nNROWS 2\nNODATA: -5\n", 2, 0, 0, big,
         not_read("nrows") + set_to_zero("NCOLS", "NCOLS = 3") + not_read("Nodata_Value") +
             set_to_zero("NODATA", "NODATA: -5"),
         false},
        {"colon after NROWS", "NROWS: 1201\n", 0, 4800, -9999, big, set_to_zero("NROWS", "NROWS: 1201"), false},
        {"NODATA_value, CRLF", "NODATA_value -9999\r\nNROWS 2\r\nNCOLS 3\r\n", 2, 3, 0, big,
         set_to_zero("NODATA", "NODATA_value -9999"), false},
        {"digit before the keyword", "NCOLS 3 NROWS\n", 0, 4800, -9999, big, set_to_zero("NROWS", "NCOLS 3 NROWS"),
         false},
        {"lower case with a field set on the line", "ncols 100 NROWS 2\nNCOLS 3\n", 2, 3, -9999, big, "", false},
        {"lower case nodata_value", "nodata_value -9999\nNROWS 2\nNCOLS 3\n", 2, 3, -9999, big,
         not_read("nodata_value"), false},
        {"a lone sign is no digit", "NROWS -\nNCOLS +\n", 0, 0, -9999, big, "", false},
        {"many warnings", many_warnings, 1, 1, -9999, big, many_messages, false},
    };
}
