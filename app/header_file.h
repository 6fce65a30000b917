// The optional header file (.HDR): plain text that gives a grid its shape, its
// no-data value and its byte order, since the grid file carries none of them.
//
// Shape and no-data value: the file is read in pieces of at most 99
// characters (a longer line arrives as several pieces, each taken as a line of
// its own). In each piece the first of "NROWS", "NCOLS", "NODATA" found, in
// that precedence, sets its field from the number right after the keyword.
// These keywords are case-sensitive and may stand anywhere, also inside a
// longer word. A later line overrides an earlier one.
//
// Layout: the first word of a line, compared ignoring case, may be BYTEORDER
// (sets the byte order from its second word) or one of the layout keywords
// NBITS, NBANDS, PIXELTYPE, SKIPBYTES, BANDROWBYTES, TOTALROWBYTES, whose
// second word must describe what the grid reader reads: one band of 16-bit
// signed samples, rows of exactly columns x 2 bytes, no leading bytes.
// Samples that GDAL's EHdr driver reads instead (NBITS 8 or 32, PIXELTYPE
// UNSIGNEDINT or FLOAT) are no refusal: the report names the first such
// line, and the rows and leading bytes are then left to GDAL. For
// these keywords a line is the whole text up to its line end, however long:
// a line longer than a piece is not cut into several lines, so text past the
// 99th character never starts a line, and a word may run across pieces.
//
// Georeference: a line whose first word is ULXMAP, ULYMAP, XDIM or YDIM,
// compared ignoring case like BYTEORDER, gives that value from its second
// word when the word is a decimal number (ULXMAP and ULYMAP: the centre of
// the top-left cell; XDIM and YDIM: the cell's width and height). Any other
// second word leaves the value unset, as do the lines of other keywords.
//
// Warnings, for lines that look like a keyword but are read differently:
// - not read: a line whose first word is NROWS, NCOLS, NODATA or
//   NODATA_VALUE ignoring case, on which no piece set a field ("ncols 4800").
//   Written in capitals, such a word was missed for one of two reasons, and
//   the warning says which: it runs across the end of a piece (a line whose
//   first word starts late, after 95 blanks), or a 0 byte stands before it in
//   its piece;
// - set to 0: a piece on which a keyword found no digits after it (so its
//   field became 0) while the piece holds a digit elsewhere ("NCOLS = 4800",
//   "NODATA_VALUE -9999"). The piece is quoted, without its line end; for a
//   line of at most 99 characters that is the whole line.
//
// A 0 byte ends what the keywords see of a piece (as for a C string) and
// separates words. A file longer than header_max_bytes is no header (a
// device such as /dev/zero, a grid given as the header): reading stops there. The reader returns what it found (the first line it cannot
// honour, and the warnings in line order); it writes no message. All other
// text is ignored.
//
// Offers:
// - read_header_stream: every line of an open stream, into a grid and a report;
// - read_header_file: a header file by name, opened, read and closed;
// - HeaderReport: the first refused line (HeaderRefusal) and the warnings
//   (HeaderWarning) in line order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/records.h"

// The first line of a header file that states a layout the grid reader does
// not read, or a byte order it does not know.
struct HeaderRefusal {
    bool found = false;
    bool byte_order = false;  // BYTEORDER with an unknown word; else a layout keyword
    std::string keyword;      // the first word, as written
    std::string value;        // the second word, as written (empty when there is none)
    std::int64_t line = 0;    // 1-based line number
};

enum class HeaderWarningKind {
    not_read,             // first word NROWS/NCOLS/NODATA/NODATA_VALUE in another case; no field set
    not_read_split,       // that word in capitals, running across the end of a piece
    not_read_after_nul,   // that word in capitals, after a 0 byte in its piece
    set_to_zero,  // a keyword without a number after it, on a piece that holds a digit
};

struct HeaderWarning {
    HeaderWarningKind kind;
    std::string keyword;  // not_read: the first word as written; set_to_zero: NROWS, NCOLS or NODATA
    std::string text;     // set_to_zero: the piece as read, without its line end
};

// Longest value kept for a message; longer second words are cut there (they
// are still compared in full).
constexpr std::size_t header_value_shown = 256;
// Warnings kept per header file, in line order; beyond them only a count.
constexpr std::size_t header_warnings_kept = 1000;

// Longer than this, a file is not a header.
constexpr std::int64_t header_max_bytes = 1 << 20;

// The georeference values a header file gave; a later line overrides an
// earlier one.
struct HeaderGeoreference {
    bool has_ulxmap = false, has_ulymap = false, has_xdim = false, has_ydim = false;
    double ulxmap = 0, ulymap = 0, xdim = 0, ydim = 0;
};

struct HeaderReport {
    HeaderRefusal refusal;
    // The first line stating samples that only GDAL's EHdr driver reads.
    HeaderRefusal gdal_layout;
    HeaderGeoreference georeference;
    bool byte_order_stated = false;  // a BYTEORDER line with a known word
    // Some line was taken: a keyword set the shape or no-data value, or a
    // line gave the byte order, a layout or a placement value.
    bool took_a_line = false;
    std::vector<HeaderWarning> warnings;
    std::int64_t warnings_not_kept = 0;
};

// open_failed and read_failed leave errno as the failed call set it.
enum class HeaderStatus { ok, open_failed, read_failed, too_long };

// Reads every line of an open stream into `grid` (shape, no-data value and
// byte order; what the file does not state stays as it was) and `report`.
HeaderStatus read_header_stream(std::FILE* file, GridInfo& grid, HeaderReport& report);

// Opens `path` as text, reads it and closes it. A directory counts as a file
// that cannot be opened. `opened`, when given, receives the status of the
// file that was read, so the caller can tell which file it was.
HeaderStatus read_header_file(const char* path, GridInfo& grid, HeaderReport& report,
                              struct stat* opened = nullptr);
