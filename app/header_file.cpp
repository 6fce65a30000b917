#include "app/header_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "common/decimal.h"

namespace {

// fgets' limit: 99 characters and the terminating 0.
constexpr int piece_length = 99;

// ASCII only, whatever the locale: a header file is read the same everywhere.
char upper_ascii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_ignoring_case(const std::string& word, const char* keyword) {
    if (word.size() != std::strlen(keyword)) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (upper_ascii(word[i]) != keyword[i]) return false;
    return true;
}

// Words are separated by C white space; a 0 byte separates them too, so that
// a word never holds a character that the messages could not show.
bool separates_words(unsigned char c) {
    return is_c_space(c) || c == 0;
}

// What the number right after a keyword gave: leading white space, one
// optional sign, decimal digits; no digits give 0. Too many digits clamp to
// the nearest 32-bit value.
struct NumberAfter {
    std::int32_t value;
    bool any_digit;
};

NumberAfter number_after(const char* text) {
    while (is_c_space(static_cast<unsigned char>(*text))) ++text;
    DecimalAccumulator acc;
    if (*text == '+' || *text == '-') acc.negative = *text++ == '-';
    while (is_decimal_digit(static_cast<unsigned char>(*text))) add_decimal_digit(acc, *text++);
    return NumberAfter{clamped_value(acc), acc.any_digit};
}

// The second word of a line, gathered a character at a time because it may
// run across pieces: its text for messages (cut at header_value_shown), and
// whether it is a whole decimal number (optional sign, digits only), with its
// clamped value.
struct ValueWord {
    std::string shown;
    std::size_t length = 0;
    DecimalAccumulator number;
    bool numeric = true;
};

void add_to_value(ValueWord& word, char c) {
    if (word.shown.size() < header_value_shown) word.shown.push_back(c);
    const bool first = word.length++ == 0;
    if (first && (c == '+' || c == '-')) {
        word.number.negative = c == '-';
    } else if (is_decimal_digit(static_cast<unsigned char>(c))) {
        add_decimal_digit(word.number, c);
    } else {
        word.numeric = false;
    }
}

bool is_number(const ValueWord& word, std::int64_t expected) {
    return word.numeric && word.number.any_digit && clamped_value(word.number) == expected;
}

// The longest keyword of interest is TOTALROWBYTES; a longer first word is
// none of them, so only its first characters are kept.
constexpr std::size_t first_word_kept = 16;

// One line of the file, up to its line end, as the pieces arrive.
struct LineState {
    std::int64_t number = 1;
    std::int64_t length = 0;       // characters so far
    std::int64_t first_start = 0;  // where the first word starts in the line
    int words_seen = 0;  // words begun so far, counting the one being read
    bool in_word = false;
    std::string first;  // the first word, up to first_word_kept characters
    bool first_too_long = false;
    ValueWord second;
    bool set_a_field = false;  // some piece of this line set rows, columns or no-data
    // The last characters of the line, and the first NROWS, NCOLS or NODATA
    // in capitals anywhere in it (inside a word too), counted across pieces
    // and 0 bytes: a keyword that no piece showed.
    std::string recent;
    const char* keyword_seen = nullptr;
    std::int64_t keyword_start = -1;
};

// A BANDROWBYTES or TOTALROWBYTES line: it can be judged only once the file
// is read, against the columns in force then.
struct RowBytesLine {
    bool present = false;
    std::int64_t line = 0;
    std::string keyword, value;
    bool numeric = false;
    std::int64_t bytes = 0;
};

struct Reader {
    GridInfo& grid;
    HeaderReport& report;
    LineState line;
    // Every row-bytes line agrees with the first of them or differs: if the
    // first fails, it is the first failure; if it passes, the first line that
    // differs from it is. So two lines decide.
    RowBytesLine first_row_bytes, first_other_row_bytes;
    // The first SKIPBYTES line other than 0: refused at the end, unless the
    // header states samples that GDAL reads, which then judges it.
    HeaderRefusal skip_bytes;
};

void add_warning(Reader& r, HeaderWarning warning) {
    if (r.report.warnings.size() < header_warnings_kept) {
        r.report.warnings.push_back(std::move(warning));
    } else {
        ++r.report.warnings_not_kept;
    }
}

void keep_first(HeaderRefusal& kept, bool byte_order, std::int64_t line, const std::string& keyword,
                const std::string& value) {
    if (kept.found && kept.line <= line) return;
    kept = HeaderRefusal{true, byte_order, keyword, value, line};
}

void refuse(Reader& r, bool byte_order, std::int64_t line, const std::string& keyword, const std::string& value) {
    keep_first(r.report.refusal, byte_order, line, keyword, value);
}

// Samples of 8 or 32 bits, unsigned or floating point: GDAL's EHdr driver
// reads them, the tool's raw reader does not.
void needs_gdal(Reader& r, std::int64_t line, const std::string& keyword, const std::string& value) {
    keep_first(r.report.gdal_layout, false, line, keyword, value);
}

// Shape and no-data value, on one piece exactly as read: at most one keyword
// counts, with NROWS first, then NCOLS, then NODATA.
void apply_piece(Reader& r, const char* piece) {
    struct Key { const char* word; std::int32_t GridInfo::*field; };
    static const Key keys[] = {{"NROWS", &GridInfo::rows}, {"NCOLS", &GridInfo::columns},
                               {"NODATA", &GridInfo::nodata}};
    for (const Key& key : keys) {
        const char* at = std::strstr(piece, key.word);
        if (!at) continue;
        const NumberAfter n = number_after(at + std::strlen(key.word));
        r.grid.*key.field = n.value;
        r.line.set_a_field = true;
        r.report.took_a_line = true;
        if (!n.any_digit) {
            // The field became 0; say so when the line holds a number that
            // was meant for it ("NCOLS = 4800", "NODATA_VALUE -9999").
            std::size_t length = std::strlen(piece);
            bool digit = false;
            for (std::size_t i = 0; i < length && !digit; ++i)
                digit = is_decimal_digit(static_cast<unsigned char>(piece[i]));
            if (digit) {
                if (length > 0 && piece[length - 1] == '\n') --length;
                if (length > 0 && piece[length - 1] == '\r') --length;
                add_warning(r, HeaderWarning{HeaderWarningKind::set_to_zero, key.word, std::string(piece, length)});
            }
        }
        return;
    }
}

void check_row_bytes(Reader& r) {
    RowBytesLine here{true, r.line.number, r.line.first, r.line.second.shown,
                      r.line.second.numeric && r.line.second.number.any_digit, 0};
    if (here.numeric) {
        // Row byte counts may exceed 32 bits (twice 2^31 - 1 columns): keep
        // the magnitude, which saturates far above any real count.
        const std::int64_t magnitude = static_cast<std::int64_t>(r.line.second.number.magnitude);
        here.bytes = r.line.second.number.negative ? -magnitude : magnitude;
    }
    if (!r.first_row_bytes.present) {
        r.first_row_bytes = here;
    } else if (!r.first_other_row_bytes.present &&
               (here.numeric != r.first_row_bytes.numeric || here.bytes != r.first_row_bytes.bytes)) {
        r.first_other_row_bytes = here;
    }
}

// A georeference value, when the second word is a decimal number as a whole
// (a word longer than what is kept of it is none).
void set_georeference(const ValueWord& value, bool& has, double& field, bool& took) {
    double number = 0;
    if (value.length != value.shown.size() || !parse_decimal_number(value.shown.c_str(), number)) return;
    has = true;
    field = number;
    took = true;
}

// Why a keyword in capitals at `start` in its line set nothing: it was there
// but not found in any piece, so either it runs across the end of one (pieces
// start every 99 characters of a line), or a 0 byte before it ended what its
// piece showed. For a first word that names a keyword in another case, the
// case is why.
HeaderWarningKind unseen_kind(std::int64_t start, std::size_t length) {
    const std::int64_t last = start + static_cast<std::int64_t>(length) - 1;
    return start / piece_length != last / piece_length ? HeaderWarningKind::not_read_split
                                                       : HeaderWarningKind::not_read_after_nul;
}

HeaderWarningKind not_read_kind(const LineState& line) {
    const std::string& word = line.first;
    if (word != "NROWS" && word != "NCOLS" && word != "NODATA" && word != "NODATA_VALUE")
        return HeaderWarningKind::not_read;
    return unseen_kind(line.first_start, word.size());
}

void end_line(Reader& r) {
    LineState& line = r.line;
    bool warned = false;
    if (line.words_seen > 0 && !line.first_too_long) {
        const std::string& keyword = line.first;
        const ValueWord& value = line.second;
        if (same_ignoring_case(keyword, "BYTEORDER")) {
            bool little = false, known = true;
            if (same_ignoring_case(value.shown, "I") || same_ignoring_case(value.shown, "L") ||
                same_ignoring_case(value.shown, "LSBFIRST")) {
                little = true;
            } else if (!(same_ignoring_case(value.shown, "M") || same_ignoring_case(value.shown, "B") ||
                         same_ignoring_case(value.shown, "MSBFIRST"))) {
                known = false;
            }
            if (known) {
                r.report.byte_order_stated = true;
                r.report.took_a_line = true;
                r.grid.byte_order = little ? ByteOrder::little_endian : ByteOrder::big_endian;
            } else {
                refuse(r, true, line.number, keyword, value.shown);
            }
        } else if (same_ignoring_case(keyword, "NBITS")) {
            r.report.took_a_line = true;
            if (is_number(value, 8) || is_number(value, 32)) {
                needs_gdal(r, line.number, keyword, value.shown);
            } else if (!is_number(value, 16)) {
                refuse(r, false, line.number, keyword, value.shown);
            }
        } else if (same_ignoring_case(keyword, "NBANDS")) {
            r.report.took_a_line = true;
            if (!is_number(value, 1)) refuse(r, false, line.number, keyword, value.shown);
        } else if (same_ignoring_case(keyword, "SKIPBYTES")) {
            r.report.took_a_line = true;
            if (!is_number(value, 0)) keep_first(r.skip_bytes, false, line.number, keyword, value.shown);
        } else if (same_ignoring_case(keyword, "PIXELTYPE")) {
            r.report.took_a_line = true;
            if (same_ignoring_case(value.shown, "UNSIGNEDINT") || same_ignoring_case(value.shown, "FLOAT")) {
                needs_gdal(r, line.number, keyword, value.shown);
            } else if (!same_ignoring_case(value.shown, "SIGNEDINT")) {
                refuse(r, false, line.number, keyword, value.shown);
            }
        } else if (same_ignoring_case(keyword, "BANDROWBYTES") || same_ignoring_case(keyword, "TOTALROWBYTES")) {
            r.report.took_a_line = true;
            check_row_bytes(r);
        } else if (same_ignoring_case(keyword, "ULXMAP")) {
            set_georeference(value, r.report.georeference.has_ulxmap, r.report.georeference.ulxmap,
                             r.report.took_a_line);
        } else if (same_ignoring_case(keyword, "ULYMAP")) {
            set_georeference(value, r.report.georeference.has_ulymap, r.report.georeference.ulymap,
                             r.report.took_a_line);
        } else if (same_ignoring_case(keyword, "XDIM")) {
            set_georeference(value, r.report.georeference.has_xdim, r.report.georeference.xdim,
                             r.report.took_a_line);
        } else if (same_ignoring_case(keyword, "YDIM")) {
            set_georeference(value, r.report.georeference.has_ydim, r.report.georeference.ydim,
                             r.report.took_a_line);
        } else if (!line.set_a_field &&
                   (same_ignoring_case(keyword, "NROWS") || same_ignoring_case(keyword, "NCOLS") ||
                    same_ignoring_case(keyword, "NODATA") || same_ignoring_case(keyword, "NODATA_VALUE"))) {
            const HeaderWarningKind kind = not_read_kind(line);
            add_warning(r, HeaderWarning{kind, keyword, ""});
            warned = kind != HeaderWarningKind::not_read;
        }
    }
    // A keyword in capitals further along the line (any line may hold it)
    // that no piece showed either; after a first word in another case too.
    if (!warned && !line.set_a_field && line.keyword_seen) {
        add_warning(r, HeaderWarning{unseen_kind(line.keyword_start, std::strlen(line.keyword_seen)),
                                     line.keyword_seen, ""});
    }
    LineState next;
    next.number = line.number + 1;
    line = std::move(next);
}

// Splits the line into its first two words as its characters arrive, and
// watches for the keywords in capitals wherever they stand.
void add_to_line(LineState& line, char c) {
    const std::int64_t at = line.length++;
    if (!line.keyword_seen) {
        if (line.recent.size() == 6) line.recent.erase(0, 1);
        line.recent.push_back(c);
        for (const char* keyword : {"NROWS", "NCOLS", "NODATA"}) {
            const std::size_t length = std::strlen(keyword);
            if (line.recent.size() >= length && line.recent.compare(line.recent.size() - length, length, keyword) == 0) {
                line.keyword_seen = keyword;
                line.keyword_start = at + 1 - static_cast<std::int64_t>(length);
                break;
            }
        }
    }
    if (separates_words(static_cast<unsigned char>(c))) {
        line.in_word = false;
        return;
    }
    if (!line.in_word) {
        line.in_word = true;
        if (++line.words_seen == 1) line.first_start = at;
    }
    if (line.words_seen == 1) {
        if (line.first.size() < first_word_kept) {
            line.first.push_back(c);
        } else {
            line.first_too_long = true;
        }
    } else if (line.words_seen == 2) {
        add_to_value(line.second, c);
    }
}

// A later row-bytes line cannot come before an earlier refusal in the file,
// so the earliest line among them is the one reported. Rows and leading
// bytes of samples that GDAL reads are GDAL's to judge.
void finish(Reader& r) {
    if (r.report.gdal_layout.found) return;
    if (r.skip_bytes.found) refuse(r, false, r.skip_bytes.line, r.skip_bytes.keyword, r.skip_bytes.value);
    const std::int64_t row_bytes = std::int64_t{r.grid.columns} * 2;
    for (const RowBytesLine* candidate : {&r.first_row_bytes, &r.first_other_row_bytes}) {
        if (!candidate->present) continue;
        if (!candidate->numeric || candidate->bytes != row_bytes) {
            refuse(r, false, candidate->line, candidate->keyword, candidate->value);
            break;
        }
    }
}

}  // namespace

HeaderStatus read_header_stream(std::FILE* file, GridInfo& grid, HeaderReport& report) {
    Reader r{grid, report, LineState{}, {}, {}, {}};
    // Pieces as fgets would cut them, read a character at a time so that the
    // length of a piece is known even when it holds a 0 byte.
    char piece[piece_length + 1];
    std::int64_t total = 0;
    for (;;) {
        int length = 0;
        int c = 0;
        while (length < piece_length && (c = std::getc(file)) != EOF) {
            if (++total > header_max_bytes) return HeaderStatus::too_long;
            piece[length++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        if (length == 0) break;
        piece[length] = '\0';
        apply_piece(r, piece);
        for (int i = 0; i < length; ++i) add_to_line(r.line, piece[i]);
        if (piece[length - 1] == '\n') end_line(r);
        if (c == EOF) break;
    }
    // A last line without a line end still counts.
    if (r.line.words_seen > 0 || r.line.set_a_field) end_line(r);
    if (std::ferror(file)) return HeaderStatus::read_failed;
    finish(r);
    return HeaderStatus::ok;
}

HeaderStatus read_header_file(const char* path, GridInfo& grid, HeaderReport& report, struct stat* opened) {
    std::FILE* file = std::fopen(path, "r");
    if (!file) return HeaderStatus::open_failed;
    struct stat info;
    const bool known = fstat(fileno(file), &info) == 0;
    if (!known || S_ISDIR(info.st_mode)) {
        const int error = known ? EISDIR : errno;
        std::fclose(file);
        errno = error;
        return HeaderStatus::open_failed;
    }
    if (opened) *opened = info;
    const HeaderStatus status = read_header_stream(file, grid, report);
    const int error = errno;
    std::fclose(file);
    errno = error;
    return status;
}
