// Header reader on arbitrary bytes: no crash, no undefined behaviour, and
// agreement with a small reference reader below, written the other way round:
// the whole text in memory, cut into lines first and each line into pieces,
// numbers read with strtoll, every candidate line kept and judged at the end.
// Both must give the same grid, byte order, refused line and warnings; and the
// shape must be what fgets pieces of 99 characters give.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/header_file.h"
#include "support_streams.h"

namespace {

struct Reference {
    GridInfo grid;
    HeaderRefusal refusal;
    HeaderRefusal gdal_layout;  // the first line of samples GDAL's EHdr driver reads
    std::vector<HeaderWarning> warnings;
};

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

bool separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line + ' ') {
        if (!separator(c)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// A whole word that strtoll reads entirely as a decimal number.
// (A word holds no white space, so strtoll's skipping of it never applies.)
bool whole_number(const std::string& word, long long& value) {
    char* end = nullptr;
    value = std::strtoll(word.c_str(), &end, 10);
    return !word.empty() && end == word.c_str() + word.size();
}

std::int32_t clamp32(long long v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(v);
}

// Shape and no-data value on one piece; true when a field was set.
bool apply_piece(Reference& ref, const std::string& raw) {
    const std::string piece = raw.c_str();  // what the keywords see ends at a 0 byte
    const char* names[] = {"NROWS", "NCOLS", "NODATA"};
    std::int32_t* fields[] = {&ref.grid.rows, &ref.grid.columns, &ref.grid.nodata};
    for (int k = 0; k < 3; ++k) {
        const std::size_t at = piece.find(names[k]);
        if (at == std::string::npos) continue;
        const char* after = piece.c_str() + at + std::string(names[k]).size();
        char* end = nullptr;
        const long long v = std::strtoll(after, &end, 10);
        const bool digits = end != after;
        *fields[k] = digits ? clamp32(v) : 0;
        if (!digits && piece.find_first_of("0123456789") != std::string::npos) {
            std::string shown = piece;
            if (!shown.empty() && shown.back() == '\n') shown.pop_back();
            if (!shown.empty() && shown.back() == '\r') shown.pop_back();
            ref.warnings.push_back(HeaderWarning{HeaderWarningKind::set_to_zero, names[k], shown});
        }
        return true;
    }
    return false;
}

struct Candidate {
    std::int64_t line;
    bool byte_order;
    std::string keyword, value;
    bool row_bytes;       // judged at the end, against the columns then
    bool numeric;         // row bytes: the value is a whole number
    long long count;      // row bytes: that number
    bool unless_gdal = false;  // refused only when no line states samples GDAL reads
};

Reference read_reference(const std::string& text) {
    Reference ref;
    std::vector<Candidate> candidates;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        bool set = false;
        for (std::size_t at = 0; at < line.size(); at += 99) set = apply_piece(ref, line.substr(at, 99)) || set;
        const std::vector<std::string> words = words_of(line);
        if (words.empty()) continue;
        const std::string key = upper(words[0]);
        const std::string value = words.size() > 1 ? words[1] : "";
        const std::string shown = value.substr(0, header_value_shown);
        const std::int64_t number = static_cast<std::int64_t>(n) + 1;
        long long v = 0;
        const bool numeric = whole_number(value, v);
        const Candidate refused{number, false, words[0], shown, false, false, 0};
        bool warned = false;
        if (key == "BYTEORDER") {
            const std::string w = upper(value);
            if (w == "I" || w == "L" || w == "LSBFIRST" || w == "M" || w == "B" || w == "MSBFIRST") {
                const bool little = w == "I" || w == "L" || w == "LSBFIRST";
                ref.grid.byte_order = little ? ByteOrder::little_endian : ByteOrder::big_endian;
            } else {
                candidates.push_back(refused);
                candidates.back().byte_order = true;
            }
        } else if (key == "NBITS" && numeric && (v == 8 || v == 32)) {
            if (!ref.gdal_layout.found) ref.gdal_layout = HeaderRefusal{true, false, words[0], shown, number};
        } else if (key == "PIXELTYPE" && (upper(value) == "UNSIGNEDINT" || upper(value) == "FLOAT")) {
            if (!ref.gdal_layout.found) ref.gdal_layout = HeaderRefusal{true, false, words[0], shown, number};
        } else if (key == "NBITS" || key == "NBANDS" || key == "SKIPBYTES") {
            const long long wanted = key == "NBITS" ? 16 : key == "NBANDS" ? 1 : 0;
            if (!numeric || v != wanted) {
                candidates.push_back(refused);
                candidates.back().unless_gdal = key == "SKIPBYTES";
            }
        } else if (key == "PIXELTYPE") {
            if (upper(value) != "SIGNEDINT") candidates.push_back(refused);
        } else if (key == "BANDROWBYTES" || key == "TOTALROWBYTES") {
            candidates.push_back(Candidate{number, false, words[0], shown, true, numeric, v, true});
        } else if (!set && (key == "NROWS" || key == "NCOLS" || key == "NODATA" || key == "NODATA_VALUE")) {
            // In capitals, the word was there and no piece showed it whole:
            // it runs across a piece end, or a 0 byte stands before it.
            HeaderWarningKind kind = HeaderWarningKind::not_read;
            if (words[0] == key) {
                std::size_t start = 0;
                while (separator(line[start])) ++start;
                const std::size_t last = start + words[0].size() - 1;
                kind = start / 99 != last / 99 ? HeaderWarningKind::not_read_split
                                               : HeaderWarningKind::not_read_after_nul;
            }
            ref.warnings.push_back(HeaderWarning{kind, words[0], ""});
            warned = kind != HeaderWarningKind::not_read;
        }
        // Otherwise the keyword in capitals that ends first anywhere in the
        // line, 0 bytes and all, if no piece set a field.
        std::size_t first_end = std::string::npos;
        const char* first_name = nullptr;
        for (const char* name : {"NROWS", "NCOLS", "NODATA"}) {
            const std::size_t at = line.find(name);
            if (at != std::string::npos && at + std::string(name).size() < first_end) {
                first_end = at + std::string(name).size();
                first_name = name;
            }
        }
        if (!warned && !set && first_name) {
            const std::size_t start = first_end - std::string(first_name).size();
            ref.warnings.push_back(HeaderWarning{start / 99 != (first_end - 1) / 99 ? HeaderWarningKind::not_read_split
                                                                                    : HeaderWarningKind::not_read_after_nul,
                                                 first_name, ""});
        }
    }
    for (const Candidate& c : candidates) {
        if (c.unless_gdal && ref.gdal_layout.found) continue;
        if (c.row_bytes && c.numeric && c.count == 2LL * ref.grid.columns) continue;
        ref.refusal = HeaderRefusal{true, c.byte_order, c.keyword, c.value, c.line};
        break;
    }
    return ref;
}

// The shape and no-data value exactly as they were always read: fgets
// pieces of 99 characters, each applied on its own. This pins the piece
// boundaries to fgets itself rather than to either reader's idea of them.
GridInfo read_shape_with_fgets(const std::string& text) {
    GridInfo grid;
    Reference ref;
    std::FILE* f = testing_support::memory_stream(text);
    char piece[100];
    while (std::fgets(piece, sizeof piece, f)) apply_piece(ref, piece);
    std::fclose(f);
    grid.rows = ref.grid.rows;
    grid.columns = ref.grid.columns;
    grid.nodata = ref.grid.nodata;
    return grid;
}

void read_tool(const std::string& text, GridInfo& grid, HeaderReport& report) {
    std::FILE* f = testing_support::memory_stream(text);
    if (read_header_stream(f, grid, report) != HeaderStatus::ok) std::abort();
    std::fclose(f);
}

void check(bool agree) {
    if (!agree) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(header_max_bytes)) return 0;  // no header; the reference reads anything
    GridInfo grid;
    HeaderReport report;
    const std::string text(reinterpret_cast<const char*>(data), size);
    read_tool(text, grid, report);
    const Reference ref = read_reference(text);

    check(grid.rows == ref.grid.rows && grid.columns == ref.grid.columns && grid.nodata == ref.grid.nodata);
    const GridInfo old = read_shape_with_fgets(text);
    check(grid.rows == old.rows && grid.columns == old.columns && grid.nodata == old.nodata);
    check(grid.byte_order == ref.grid.byte_order);
    const HeaderRefusal& a = report.refusal;
    const HeaderRefusal& b = ref.refusal;
    check(a.found == b.found);
    if (a.found)
        check(a.byte_order == b.byte_order && a.keyword == b.keyword && a.value == b.value && a.line == b.line);
    const HeaderRefusal& g = report.gdal_layout;
    const HeaderRefusal& h = ref.gdal_layout;
    check(g.found == h.found);
    if (g.found) check(g.keyword == h.keyword && g.value == h.value && g.line == h.line);
    const std::size_t kept = ref.warnings.size() < header_warnings_kept ? ref.warnings.size() : header_warnings_kept;
    check(report.warnings.size() == kept);
    check(report.warnings_not_kept == static_cast<std::int64_t>(ref.warnings.size() - kept));
    for (std::size_t i = 0; i < kept; ++i) {
        const HeaderWarning& x = report.warnings[i];
        const HeaderWarning& y = ref.warnings[i];
        check(x.kind == y.kind && x.keyword == y.keyword && x.text == y.text);
    }
    return 0;
}
