// Every file a raster makes GDAL read (raster_sources.h).
#include "raster/gdal/raster_sources.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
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

// Where GDAL's references stop being followed: VRTs whose sources read VRTs
// that read the first ones again and again multiply the reads; past this
// many source reads in all, the raster is refused.
constexpr std::int64_t most_source_reads = 1000000;

// A source read smaller than it is stored (its window shrunk into a smaller
// one) makes GDAL read every stored cell of the larger window at once; at
// most this many times in a direction, as mosaics of tiles of neighbouring
// resolutions need.
constexpr double most_shrink = 4;

// The largest filter kernel of a KernelFilteredSource: GDAL's memory grows
// with its square.
constexpr int largest_kernel = 255;

struct Walk {
    bool trust = false;
    SourceCheck check;
    // Files already checked, by their identity and the folder their name
    // is in (a file's companions and a VRT's relative sources depend on
    // the folder), and their place among the leaves.
    std::map<std::string, std::size_t> recorded;
    // Folders already found to hold nothing GDAL could hang on, with the
    // names they hold.
    std::map<std::string, std::set<std::string>> folders_checked;
    // Each source reference, from the file that names it to the file it
    // names (by the keys of `recorded`), for the count of reads.
    std::vector<std::pair<std::string, std::string>> references;
    // Looked up once for a mosaic's thousands of sources: the real path of
    // each folder named, and each VRT's folders and key.
    std::map<std::string, std::string> real_folders;
    std::map<std::string, std::vector<std::string>> vrt_folders;
    std::map<std::string, std::string> vrt_keys;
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

std::string folder_of(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

std::string real_path(const std::string& name) {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (!resolved) return name;
    std::string path = resolved;
    std::free(resolved);
    return path;
}

const std::string& real_folder_of(Walk& w, const std::string& name) {
    const std::string folder = folder_of(name);
    auto found = w.real_folders.find(folder);
    if (found == w.real_folders.end()) found = w.real_folders.emplace(folder, real_path(folder)).first;
    return found->second;
}

// GDAL looks beside a raster for files by its name with other endings
// (h.tif.aux.xml, h.tfw, h.prj), by names of their own (METADATA.DIM,
// summary.txt) and by the names its drivers know, and opens those it finds
// listed. One that is a FIFO would stop the run for good, a device or a link
// into /proc would be read. So the folder of every file GDAL opens may hold
// no FIFO, no device and no link to one or into /proc or /sys, whatever its
// name (a socket cannot be opened, and a folder is not).
bool folder_holds_only_files(Walk& w, const std::string& name) {
    const std::string folder = real_folder_of(w, name);
    if (w.folders_checked.count(folder) > 0) return true;
    std::set<std::string>& names = w.folders_checked[folder];
    DIR* dir = ::opendir(folder.c_str());
    // A folder that can be entered but not listed: GDAL then opens each
    // companion by its name, unseen.
    if (!dir) {
        w.folders_checked.erase(folder);
        return refuse(w, ELEVPACK_FOLDER_UNLISTED, folder_of(name), name, "", errno);
    }
    bool ok = true;
    while (const dirent* entry = ::readdir(dir)) {
        names.insert(entry->d_name);
        const unsigned char type = entry->d_type;
        if (type == DT_REG || type == DT_DIR || type == DT_SOCK) continue;
        const std::string path = (folder == "/" ? "" : folder) + "/" + entry->d_name;
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) continue;  // a broken link: nothing to open
        const char* what = nullptr;
        if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
            what = kind_of_file(info.st_mode);
        } else if (S_ISREG(info.st_mode)) {
            struct statfs where;
            if (::statfs(path.c_str(), &where) == 0 && kernel_file_system(where.f_type)) what = "a file of /proc or /sys";
        }
        if (!what) continue;
        const std::string shown = folder_of(name) == "." ? entry->d_name : folder_of(name) + "/" + entry->d_name;
        ok = refuse(w, ELEVPACK_SOURCE_COMPANION, shown, name, what);
        break;
    }
    ::closedir(dir);
    if (!ok) w.folders_checked.erase(folder);
    return ok;
}

// The folders GDAL may resolve a VRT's relative sources from: that of its
// name, and, for a VRT reached through symbolic links, those of each link's
// target and of the file itself.
std::vector<std::string> vrt_folders(const std::string& name) {
    std::vector<std::string> folders{CPLGetPath(name.c_str())};
    auto add = [&](const std::string& folder) {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    };
    std::string at = name;
    for (int links = 0; links < 40; ++links) {
        struct stat info;
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 2);
        const ssize_t got = ::readlink(at.c_str(), target.data(), target.size());
        if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) break;
        const std::string text(target.data(), static_cast<std::size_t>(got));
        at = text[0] == '/' ? text : std::string(CPLFormFilename(CPLGetPath(at.c_str()), text.c_str(), nullptr));
        add(CPLGetPath(at.c_str()));
    }
    add(CPLGetPath(real_path(name).c_str()));
    return folders;
}

// HDF5 (netCDF-4) finds its signature at the start or after a user block of
// any power of two from 512 bytes, as far as the file goes.
bool is_hdf5(int fd, off_t size) {
    static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    for (off_t at = 0; at + 8 <= size; at = at == 0 ? 512 : at * 2) {
        unsigned char head[8];
        if (::pread(fd, head, sizeof head, at) == static_cast<ssize_t>(sizeof head) &&
            std::memcmp(head, signature, sizeof head) == 0)
            return true;
        if (at > (std::numeric_limits<off_t>::max() >> 1)) break;
    }
    return false;
}

// A classic netCDF file's header (CDF-1, CDF-2 or CDF-5) read through as
// libnetcdf reads it: its lists of dimensions, attributes and variables,
// each count and length held to what the file still has after it. The
// library allocates for a list's count before it reads the entries, so a
// 16-byte file that claims a billion dimensions would take gigabytes.
// True when every list lies within the file (or the file is no classic
// netCDF file).
class NetcdfHeader {
public:
    NetcdfHeader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    bool fits() {
        unsigned char magic[4];
        if (!read(magic, 4) || std::memcmp(magic, "CDF", 3) != 0) return true;
        if (magic[3] != 1 && magic[3] != 2 && magic[3] != 5) return true;
        wide_ = magic[3] == 5;
        long_offsets_ = magic[3] != 1;
        std::uint64_t records;
        if (!number(records)) return false;
        return list(10, [&] { return dimension(); }) && attributes() && list(11, [&] { return variable(); });
    }

private:
    bool read(unsigned char* bytes, std::size_t count) {
        if (count > size_ - std::min(at_, size_)) return false;
        if (::pread(fd_, bytes, count, static_cast<off_t>(at_)) != static_cast<ssize_t>(count)) return false;
        at_ += count;
        return true;
    }
    bool skip(std::uint64_t count) {
        if (count > size_ - std::min(at_, size_)) return false;
        at_ += count;
        return true;
    }
    bool word(std::uint64_t& value, std::size_t bytes) {
        unsigned char b[8];
        if (!read(b, bytes)) return false;
        value = 0;
        for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | b[i];
        return true;
    }
    // A count or length: 4 bytes, 8 in CDF-5.
    bool number(std::uint64_t& value) { return word(value, wide_ ? 8 : 4); }
    bool name() {
        std::uint64_t length;
        return number(length) && length <= size_ && skip((length + 3) / 4 * 4);
    }
    // A list: its tag (or zero for none) and a count of entries, each of
    // which takes at least 4 bytes of what follows.
    template <typename Entry>
    bool list(std::uint64_t tag, Entry&& entry) {
        std::uint64_t found, count;
        if (!word(found, 4) || !number(count)) return false;
        if (found == 0 && count == 0) return true;
        if (found != tag || count > (size_ - at_) / 4) return false;
        for (std::uint64_t k = 0; k < count; ++k)
            if (!entry()) return false;
        return true;
    }
    bool dimension() {
        std::uint64_t length;
        return name() && number(length);
    }
    bool attributes() { return list(12, [&] { return attribute(); }); }
    bool attribute() {
        std::uint64_t type, count;
        if (!name() || !word(type, 4) || !number(count)) return false;
        static const std::uint64_t sizes[] = {0, 1, 1, 2, 4, 4, 8, 1, 2, 4, 8, 8};
        if (type == 0 || type >= sizeof sizes / sizeof sizes[0] || count > size_) return false;
        return skip((count * sizes[type] + 3) / 4 * 4);
    }
    bool variable() {
        std::uint64_t dimensions, id, type, bytes, begin;
        if (!name() || !number(dimensions) || dimensions > (size_ - at_) / 4) return false;
        for (std::uint64_t k = 0; k < dimensions; ++k)
            if (!number(id)) return false;
        return attributes() && word(type, 4) && number(bytes) && word(begin, long_offsets_ ? 8 : 4);
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
    bool wide_ = false;          // CDF-5: counts and lengths of 8 bytes
    bool long_offsets_ = false;  // CDF-2 and CDF-5: a variable's start in 8 bytes
};

// What a reference to a source asks of it: resampling, and how much it
// shrinks the source's window.
struct Reference {
    bool resampled = false;
    double shrink = 1;          // known from the windows the VRT gives
    double whole_into[2] = {0, 0};  // a DstRect's size for the source's whole window, still to be compared
};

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

void note_reference(SourceRead& leaf, const Reference& r) {
    leaf.resampled = leaf.resampled || r.resampled;
    leaf.shrink = std::max(leaf.shrink, r.shrink);
    if (r.whole_into[0] > 0 && r.whole_into[1] > 0) {
        leaf.whole_into.push_back(r.whole_into[0]);
        leaf.whole_into.push_back(r.whole_into[1]);
    }
}

// One file a raster names, by the name GDAL will open; `from` is the key of
// the file that names it.
bool check_file(Walk& w, const std::string& name, const std::string& reader, int depth, const Reference& ref,
                std::string* key_found = nullptr) {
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
    bool hdf5 = false;
    bool netcdf_overrun = false;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        got = ::pread(fd, head, vrt_header_bytes, 0);
        // GDAL's GeoTIFF driver, which comes first, takes a TIFF whatever
        // follows its header.
        const bool tiff = got >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0 ||
                                       std::memcmp(head, "II+\0", 4) == 0 || std::memcmp(head, "MM\0+", 4) == 0);
        hdf5 = !tiff && is_hdf5(fd, opened.st_size);
        netcdf_overrun = !tiff && !NetcdfHeader(fd, static_cast<std::uint64_t>(opened.st_size)).fits();
    }
    const int read_error = errno;
    ::close(fd);
    if (!S_ISREG(opened.st_mode)) return refuse(w, ELEVPACK_SOURCE_NOT_REGULAR, name, reader, kind_of_file(opened.st_mode));
    if (got < 0) return refuse(w, ELEVPACK_SOURCE_MISSING, name, reader, "", read_error);
    const std::string key = std::to_string(opened.st_dev) + ":" + std::to_string(opened.st_ino) + ":" +
                            real_folder_of(w, name);
    if (key_found) *key_found = key;
    const auto known = w.recorded.find(key);
    if (known != w.recorded.end()) {  // named before from the same folder, and checked then
        if (known->second != std::string::npos) note_reference(w.check.leaves[known->second], ref);
        return true;
    }
    w.recorded[key] = depth > 0 ? w.check.leaves.size() : std::string::npos;
    if (depth > 0) {
        SourceRead leaf;
        leaf.name = name;
        leaf.reader = reader;
        w.check.leaves.push_back(leaf);
        note_reference(w.check.leaves.back(), ref);
    }
    w.check.files.push_back(SourceFile{name, reader});
    if (!folder_holds_only_files(w, name)) return false;
    // The overviews and masks GDAL opens beside a raster, as datasets of any
    // driver, are sources of it.
    const std::set<std::string>& listed = w.folders_checked[real_folder_of(w, name)];
    const std::size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    for (const char* ending : {".ovr", ".OVR", ".msk", ".MSK"}) {
        if (listed.count(base + ending) == 0) continue;
        if (!check_file(w, name + ending, name, depth + 1, Reference{})) return false;
    }
    // An HDF5 file (netCDF-4) may name other files inside it (external
    // links and storage) and filters that HDF5 loads as plugins.
    if (hdf5 && !w.trust) return refuse(w, ELEVPACK_SOURCE_HDF5, name, reader);
    if (netcdf_overrun) return refuse(w, ELEVPACK_SOURCE_NETCDF_OVERRUN, name, reader);
    // A search of the first 1024 bytes past any NUL: GDAL's own stops at the
    // first NUL, so every file GDAL takes for a VRT is walked (and a file
    // that only looks like one fails to parse and is walked no further).
    bool is_vrt = false;
    for (ssize_t k = 0; k + 11 <= got && !is_vrt; ++k) is_vrt = std::memcmp(head + k, "<VRTDataset", 11) == 0;
    if (is_vrt && depth >= deepest_vrt) return refuse(w, ELEVPACK_SOURCES_TOO_DEEP, name, reader);
    bool walked = false;
    return !is_vrt || walk_xml(w, name, CPLParseXMLFile(name.c_str()), depth, walked);
}

std::string key_of(Walk& w, const std::string& name) {
    auto found = w.vrt_keys.find(name);
    if (found != w.vrt_keys.end()) return found->second;
    struct stat info;
    std::string key;
    if (::stat(name.c_str(), &info) == 0)
        key = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + real_folder_of(w, name);
    w.vrt_keys.emplace(name, key);
    return key;
}

bool truthy_atoi(const char* value) { return std::atoi(value) != 0; }

// A source's file: relative to the VRT's folder where it says so. GDAL's
// readers of the flag differ (a number, or a yes/no word), and a VRT reached
// through a link may resolve from the link's target; every name GDAL may
// take must pass.
bool check_source_name(Walk& w, const std::string& vrt_name, const CPLXMLNode* node, const char* default_flag,
                       int depth, const Reference& ref) {
    const char* text = node->eType == CXT_Attribute && node->psChild ? node->psChild->pszValue
                                                                     : CPLGetXMLValue(node, nullptr, "");
    const char* flag = CPLGetXMLValue(node, "relativeToVRT", default_flag);
    const bool as_number = truthy_atoi(flag), as_word = CPLTestBool(flag);
    const bool relative = CPLIsFilenameRelative(text) && !names_no_local_file(text);
    // The name GDAL takes first, first, so that messages show it.
    std::vector<std::string> names;
    auto add = [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    if ((as_number || as_word) && relative) {
        auto folders = w.vrt_folders.find(vrt_name);
        if (folders == w.vrt_folders.end()) folders = w.vrt_folders.emplace(vrt_name, vrt_folders(vrt_name)).first;
        for (const std::string& folder : folders->second) add(CPLProjectRelativeFilename(folder.c_str(), text));
    }
    if (!as_number || !as_word || !relative) add(text);
    // One read of the source, whichever of its names GDAL takes.
    const std::string from = key_of(w, vrt_name);
    std::vector<std::string> keys;
    for (const std::string& name : names) {
        std::string key;
        if (!check_file(w, name, vrt_name, depth + 1, ref, &key)) return false;
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    for (const std::string& key : keys) w.references.emplace_back(from, key);
    return true;
}

double size_in(const CPLXMLNode* source, const char* rect, const char* axis) {
    const char* value = CPLGetXMLValue(source, (std::string(rect) + "." + axis).c_str(), nullptr);
    return value ? CPLAtof(value) : -1;
}

// What a source element (SimpleSource, ComplexSource ...) asks of its file.
Reference reference_of(const CPLXMLNode* source) {
    Reference r;
    const char* resampling = CPLGetXMLValue(source, "resampling", "nearest");
    r.resampled = EQUAL(source->pszValue, "AveragedSource") || !STARTS_WITH_CI(resampling, "near");
    const double src_x = size_in(source, "SrcRect", "xSize"), src_y = size_in(source, "SrcRect", "ySize");
    const double dst_x = size_in(source, "DstRect", "xSize"), dst_y = size_in(source, "DstRect", "ySize");
    if (dst_x > 0 && dst_y > 0) {
        if (src_x >= 0 && src_y >= 0) {
            r.shrink = std::max(src_x / dst_x, src_y / dst_y);
        } else {
            r.whole_into[0] = dst_x;
            r.whole_into[1] = dst_y;
        }
    } else if (dst_x == 0 || dst_y == 0) {
        r.shrink = std::numeric_limits<double>::infinity();  // a window of nothing, as large as its source
    }
    if (!(r.shrink >= 0)) r.shrink = std::numeric_limits<double>::infinity();
    return r;
}

bool walk_elements(Walk& w, const std::string& vrt_name, const CPLXMLNode* parent, int depth,
                   bool skip_own_sources = false) {
    for (const CPLXMLNode* node = parent->psChild; node; node = node->psNext) {
        if (node->eType != CXT_Element && node->eType != CXT_Attribute) continue;
        const char* element = node->pszValue;
        // GDAL takes a source's file from an attribute of that name too.
        if (EQUAL(element, "SourceFilename") || EQUAL(element, "SourceDataset")) {
            if (skip_own_sources) continue;
            if (!check_source_name(w, vrt_name, node, "0", depth, reference_of(parent))) return false;
            continue;
        }
        if (node->eType != CXT_Element) continue;
        if (EQUAL(element, "VRTRasterBand")) {
            const char* kind = CPLGetXMLValue(node, "subClass", "");
            if (EQUAL(kind, "VRTDerivedRasterBand")) {
                // Python pixel functions run code that the file brings; the
                // built-in ones hold a window's buffer for every source.
                const char* language = CPLGetXMLValue(node, "PixelFunctionLanguage", "C");
                if (!EQUAL(language, "C")) return refuse(w, ELEVPACK_SOURCE_PYTHON, vrt_name, vrt_name);
                if (!w.trust) return refuse(w, ELEVPACK_SOURCE_KIND, vrt_name, vrt_name, kind);
            } else if (EQUAL(kind, "VRTRawRasterBand")) {
                if (!w.trust) return refuse(w, ELEVPACK_SOURCE_RAW_BAND, vrt_name, vrt_name);
                // Its file is relative to the VRT unless it says otherwise;
                // its overviews and mask are sources as any other.
                for (const CPLXMLNode* c = node->psChild; c; c = c->psNext)
                    if ((c->eType == CXT_Element || c->eType == CXT_Attribute) &&
                        EQUAL(c->pszValue, "SourceFilename") &&
                        !check_source_name(w, vrt_name, c, "1", depth, Reference{}))
                        return false;
                if (!walk_elements(w, vrt_name, node, depth, true)) return false;
                continue;
            } else if (kind[0] != '\0' && !EQUAL(kind, "VRTSourcedRasterBand") && !w.trust) {
                return refuse(w, ELEVPACK_SOURCE_KIND, vrt_name, vrt_name, kind);
            }
        }
        // Open options change how a source is read, and where a VRT source
        // finds its own (ROOT_PATH).
        if (EQUAL(element, "OpenOptions") && !w.trust)
            return refuse(w, ELEVPACK_SOURCE_KIND, vrt_name, vrt_name, "open options of a source");
        if (EQUAL(element, "KernelFilteredSource") && !w.trust &&
            std::atoi(CPLGetXMLValue(node, "Kernel.Size", "0")) > largest_kernel)
            return refuse(w, ELEVPACK_SOURCE_KIND, vrt_name, vrt_name, "a filter kernel more than 255 wide");
        if (!walk_elements(w, vrt_name, node, depth)) return false;
    }
    return true;
}

bool walk_vrt(Walk& w, const std::string& vrt_name, const CPLXMLNode* root, int depth) {
    const char* kind = CPLGetXMLValue(root, "subClass", "");
    if (kind[0] != '\0' && !w.trust) return refuse(w, ELEVPACK_SOURCE_KIND, vrt_name, vrt_name, kind);
    return walk_elements(w, vrt_name, root, depth);
}

// The reads GDAL makes below `key`, each reference counted as often as it
// is reached; a cycle (which GDAL refuses) counts once.
std::int64_t reads_below(const std::multimap<std::string, std::string>& named, const std::string& key,
                         std::map<std::string, std::int64_t>& known, std::set<std::string>& open) {
    const auto found = known.find(key);
    if (found != known.end()) return found->second;
    if (!open.insert(key).second) return 0;
    std::int64_t reads = 0;
    const auto range = named.equal_range(key);
    for (auto it = range.first; it != range.second && reads <= most_source_reads; ++it)
        reads += 1 + reads_below(named, it->second, known, open);
    open.erase(key);
    known[key] = std::min(reads, most_source_reads + 1);
    return known[key];
}

}  // namespace

bool names_no_local_file(const std::string& name) {
    if (name.compare(0, 4, "/vsi") == 0 || name.find("<VRTDataset") != std::string::npos) return true;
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
    if (!check_file(w, name, name, 0, Reference{})) return std::move(w.check);
    std::multimap<std::string, std::string> named(w.references.begin(), w.references.end());
    std::map<std::string, std::int64_t> known;
    std::set<std::string> open;
    const std::string root = key_of(w, name);
    if (reads_below(named, root, known, open) > most_source_reads && !w.trust)
        refuse(w, ELEVPACK_SOURCES_TOO_MANY, name, name);
    for (SourceRead& leaf : w.check.leaves) leaf.most_shrink = w.trust ? 0 : most_shrink;
    return std::move(w.check);
}
