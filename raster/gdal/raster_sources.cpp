// Every file a raster makes GDAL read (raster_sources.h).
#include "raster/gdal/raster_sources.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

#include <cpl_conv.h>
#include <cpl_minixml.h>
#include <cpl_string.h>

#include "raster/gdal/band_api.h"

namespace {

// VRTs inside VRTs: deeper than this is refused rather than followed.
constexpr int deepest_vrt = 16;

// GDAL's VRT driver knows a VRT by these bytes among the first 1024.
constexpr std::size_t vrt_header_bytes = 1024;

// File systems that show the kernel's or a process's state as files: never a
// raster, whatever their files' names say.
bool kernel_file_system(long type) {
    switch (static_cast<unsigned long>(type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0x62656570:  // configfs
    case 0x6165676c:  // pstore
    case 0xde5e81e4:  // efivarfs
    case 0xcafe4a11:  // bpf
        return true;
    default:
        return false;
    }
}

const char* kind_of_file(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// A folder's entries, listed once for all the files in it: lower-case names
// in order, so that the companions of a file are one range.
struct FolderEntry {
    std::string lower;
    std::string name;
    unsigned char type;  // the listing's d_type: DT_UNKNOWN and DT_LNK are looked up
};
using FolderListing = std::vector<FolderEntry>;

struct Walk {
    bool trust = false;
    SourceCheck check;
    // Files already checked (a VRT named twice, or in a cycle, which GDAL
    // itself refuses) are not walked again.
    std::map<std::pair<dev_t, ino_t>, std::size_t> recorded;  // and its place among the leaves, or npos
    std::map<std::string, FolderListing> folders;
};

bool refuse(Walk& w, int code, const std::string& file, const std::string& reader, const char* detail = "",
            int error_number = 0) {
    w.check.code = code;
    w.check.file = file;
    w.check.reader = reader;
    w.check.detail = detail;
    w.check.error_number = error_number;
    return false;
}

std::string lower_case(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

const FolderListing& listing_of(Walk& w, const std::string& folder) {
    auto found = w.folders.find(folder);
    if (found != w.folders.end()) return found->second;
    FolderListing& entries = w.folders[folder];
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return entries;  // GDAL cannot list it either
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(FolderEntry{lower_case(name), name, entry->d_type});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.lower < b.lower; });
    return entries;
}

// GDAL looks beside a raster for files of its own name with another ending
// (h.tif.aux.xml, h.tfw, h.prj, h.hdr, h_RPC.TXT, in any case) and opens the
// ones it finds listed: one that is a FIFO would stop the run for good, a
// device or a file of /proc would be read. Each such entry must be a regular
// file (or a folder, which GDAL does not open).
bool companions_are_files(Walk& w, const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::size_t dot = base.find('.');
    const std::string stem = lower_case(dot == std::string::npos || dot == 0 ? base : base.substr(0, dot));
    const FolderListing& entries = listing_of(w, folder);
    auto at = std::lower_bound(entries.begin(), entries.end(), stem,
                               [](const FolderEntry& e, const std::string& key) { return e.lower < key; });
    for (; at != entries.end() && at->lower.compare(0, stem.size(), stem) == 0; ++at) {
        const char next = at->lower.size() > stem.size() ? at->lower[stem.size()] : '\0';
        if (next != '.' && next != '_') continue;
        if (at->type == DT_REG || at->type == DT_DIR) continue;
        const std::string path = folder + at->name;
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) continue;  // a broken link: nothing to open
        if (S_ISDIR(info.st_mode)) continue;
        if (!S_ISREG(info.st_mode))
            return refuse(w, ELEVPACK_SOURCE_COMPANION, path, name, kind_of_file(info.st_mode));
        struct statfs where;
        if (::statfs(path.c_str(), &where) == 0 && kernel_file_system(where.f_type))
            return refuse(w, ELEVPACK_SOURCE_COMPANION, path, name, "a file of /proc or /sys");
    }
    return true;
}


bool walk_vrt(Walk& w, const std::string& vrt_name, const CPLXMLNode* root, int depth);

// A VRT's XML, from a file or an inline text, and the walk of its sources;
// `walked` says whether it was a VRT's.
bool walk_xml(Walk& w, const std::string& vrt_name, CPLXMLNode* tree, int depth, bool& walked) {
    walked = false;
    if (!tree) return true;  // GDAL will not take it for a VRT either
    const CPLXMLNode* root = CPLGetXMLNode(tree, "=VRTDataset");
    walked = root != nullptr;
    const bool ok = root ? walk_vrt(w, vrt_name, root, depth) : true;
    CPLDestroyXMLNode(tree);
    return ok;
}

// One file a raster names, by the name GDAL will open.
bool check_file(Walk& w, const std::string& name, const std::string& reader, int depth, bool resampled = false) {
    // Standard input is the tool's: its dialogue reads it, and -y promises
    // that nothing does.
    if (STARTS_WITH_CI(name.c_str(), "/vsistdin")) return refuse(w, ELEVPACK_SOURCE_STDIN, name, reader);
    if (names_no_local_file(name)) {
        if (!w.trust) return refuse(w, ELEVPACK_SOURCE_NOT_LOCAL, name, reader);
        // Inline XML is a VRT of its own, without a folder.
        std::size_t at = name.find_first_not_of(" \t\r\n");
        bool walked = false;
        if (at != std::string::npos && name[at] == '<')
            return walk_xml(w, reader, CPLParseXMLString(name.c_str() + at), depth + 1, walked);
        return true;
    }
    struct stat info;
    if (::stat(name.c_str(), &info) != 0) return refuse(w, ELEVPACK_SOURCE_MISSING, name, reader, "", errno);
    if (!S_ISREG(info.st_mode)) return refuse(w, ELEVPACK_SOURCE_NOT_REGULAR, name, reader, kind_of_file(info.st_mode));
    struct statfs where;
    if (::statfs(name.c_str(), &where) == 0 && kernel_file_system(where.f_type))
        return refuse(w, ELEVPACK_SOURCE_NOT_REGULAR, name, reader, "a file of /proc or /sys");
    // Opened without waiting, in case it became something else meanwhile.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(w, ELEVPACK_SOURCE_MISSING, name, reader, "", errno);
    struct stat opened;
    char head[vrt_header_bytes];
    ssize_t got = -1;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) got = ::pread(fd, head, vrt_header_bytes, 0);
    const int read_error = errno;
    ::close(fd);
    if (!S_ISREG(opened.st_mode)) return refuse(w, ELEVPACK_SOURCE_NOT_REGULAR, name, reader, kind_of_file(opened.st_mode));
    if (got < 0) return refuse(w, ELEVPACK_SOURCE_MISSING, name, reader, "", read_error);
    const std::pair<dev_t, ino_t> identity{opened.st_dev, opened.st_ino};
    const auto known = w.recorded.find(identity);
    if (known != w.recorded.end()) {  // named before, and checked then
        if (resampled && known->second != std::string::npos) w.check.leaves[known->second].resampled = true;
        return true;
    }
    w.recorded[identity] = depth > 0 ? w.check.leaves.size() : std::string::npos;
    if (depth > 0) w.check.leaves.push_back(SourceRead{name, resampled});
    w.check.files.push_back(SourceFile{name, reader});
    if (!companions_are_files(w, name)) return false;
    // A search of the first 1024 bytes past any NUL: GDAL's own stops at the
    // first NUL, so every file GDAL takes for a VRT is walked (and a file
    // that only looks like one fails to parse and is walked no further).
    bool is_vrt = false;
    for (ssize_t k = 0; k + 11 <= got && !is_vrt; ++k) is_vrt = std::memcmp(head + k, "<VRTDataset", 11) == 0;
    if (is_vrt && depth >= deepest_vrt) return refuse(w, ELEVPACK_SOURCES_TOO_DEEP, name, reader);
    bool walked = false;
    return !is_vrt || walk_xml(w, name, CPLParseXMLFile(name.c_str()), depth, walked);
}

bool truthy_atoi(const char* value) { return std::atoi(value) != 0; }

// A source element's file: relative to the VRT's folder where it says so.
// GDAL's readers of the flag differ (a number, or a yes/no word), so where
// the two readings differ, both names are checked.
bool check_source_element(Walk& w, const std::string& vrt_name, const CPLXMLNode* node, const char* default_flag,
                          int depth, bool resampled = false) {
    const char* text = CPLGetXMLValue(node, nullptr, "");
    const char* flag = CPLGetXMLValue(node, "relativeToVRT", default_flag);
    const std::string folder = CPLGetPath(vrt_name.c_str());
    const bool relative = CPLIsFilenameRelative(text) && !names_no_local_file(text);
    const std::string beside = relative ? CPLProjectRelativeFilename(folder.c_str(), text) : text;
    const bool as_number = truthy_atoi(flag), as_word = CPLTestBool(flag);
    if (as_number == as_word)
        return check_file(w, as_number ? beside : std::string(text), vrt_name, depth + 1, resampled);
    if (beside == text) return check_file(w, beside, vrt_name, depth + 1, resampled);
    struct stat info;
    const bool beside_exists = ::stat(beside.c_str(), &info) == 0, text_exists = ::stat(text, &info) == 0;
    if (!beside_exists && !text_exists) return check_file(w, beside, vrt_name, depth + 1, resampled);
    if (beside_exists && !check_file(w, beside, vrt_name, depth + 1, resampled)) return false;
    return !text_exists || check_file(w, text, vrt_name, depth + 1, resampled);
}

bool walk_elements(Walk& w, const std::string& vrt_name, const CPLXMLNode* parent, int depth) {
    for (const CPLXMLNode* node = parent->psChild; node; node = node->psNext) {
        if (node->eType != CXT_Element) continue;
        const char* element = node->pszValue;
        if (EQUAL(element, "VRTRasterBand")) {
            const char* kind = CPLGetXMLValue(node, "subClass", "");
            if (EQUAL(kind, "VRTDerivedRasterBand")) {
                // Built-in pixel functions compute; Python ones run code
                // that the file brings.
                const char* language = CPLGetXMLValue(node, "PixelFunctionLanguage", "C");
                if (!EQUAL(language, "C"))
                    return refuse(w, ELEVPACK_SOURCE_PYTHON, vrt_name, vrt_name);
            } else if (EQUAL(kind, "VRTRawRasterBand")) {
                if (!w.trust) return refuse(w, ELEVPACK_SOURCE_RAW_BAND, vrt_name, vrt_name);
                // Its file is relative to the VRT unless it says otherwise.
                for (const CPLXMLNode* c = node->psChild; c; c = c->psNext)
                    if (c->eType == CXT_Element && EQUAL(c->pszValue, "SourceFilename") &&
                        !check_source_element(w, vrt_name, c, "1", depth))
                        return false;
                continue;
            } else if (kind[0] != '\0' && !EQUAL(kind, "VRTSourcedRasterBand") && !w.trust) {
                return refuse(w, ELEVPACK_SOURCE_KIND, vrt_name, vrt_name, kind);
            }
        }
        if (EQUAL(element, "SourceFilename") || EQUAL(element, "SourceDataset")) {
            // Every source but a nearest neighbour's may be resampled.
            const char* resampling = CPLGetXMLValue(parent, "resampling", "nearest");
            const bool resampled =
                EQUAL(parent->pszValue, "AveragedSource") || !STARTS_WITH_CI(resampling, "near");
            if (!check_source_element(w, vrt_name, node, "0", depth, resampled)) return false;
            continue;
        }
        if (!walk_elements(w, vrt_name, node, depth)) return false;
    }
    return true;
}

bool walk_vrt(Walk& w, const std::string& vrt_name, const CPLXMLNode* root, int depth) {
    const char* kind = CPLGetXMLValue(root, "subClass", "");
    if (kind[0] != '\0' && !w.trust) return refuse(w, ELEVPACK_SOURCE_KIND, vrt_name, vrt_name, kind);
    return walk_elements(w, vrt_name, root, depth);
}

}  // namespace

bool names_no_local_file(const std::string& name) {
    if (name.compare(0, 4, "/vsi") == 0) return true;
    const std::size_t at = name.find_first_not_of(" \t\r\n");
    if (at != std::string::npos && name[at] == '<') return true;
    // A driver's prefix or a URL's scheme: MEM:::, GTIFF_DIR:, NETCDF:,
    // vrt://, http:// ...
    std::size_t k = 0;
    while (k < name.size() && (std::isalnum(static_cast<unsigned char>(name[k])) || name[k] == '_' ||
                               name[k] == '+' || name[k] == '-' || name[k] == '.'))
        ++k;
    return k > 0 && k < name.size() && name[k] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
}

SourceCheck check_raster_sources(const std::string& name, bool trust_sources) {
    Walk w;
    w.trust = trust_sources;
    check_file(w, name, name, 0);
    return std::move(w.check);
}
