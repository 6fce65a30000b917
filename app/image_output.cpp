// The image's destination: where the temporary goes, how it becomes the
// image, and what removes it when the run fails or is stopped. Linux-specific
// where it helps (O_TMPFILE, /proc/self/fd), with a portable named temporary
// behind it.
#include "app/image_output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// The named temporary and the signals that must not leave it behind.
//
// The handler may run at any instruction, so what it reads is a plain buffer
// and a flag, changed only while those signals are blocked. It removes the
// file, restores the default action and raises the signal again, so that
// whoever started the run still sees the process end by that signal.

const int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int fatal_signal_count = sizeof fatal_signals / sizeof *fatal_signals;

char pending_path[4096];
volatile std::sig_atomic_t pending = 0;

struct sigaction previous_actions[fatal_signal_count];
bool handler_installed[fatal_signal_count] = {};

extern "C" void remove_temporary_and_reraise(int signal_number) {
    if (pending) unlink(pending_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);  // delivered when the handler returns
}

void install_handlers() {
    for (int i = 0; i < fatal_signal_count; ++i) {
        if (handler_installed[i]) continue;
        struct sigaction old;
        if (sigaction(fatal_signals[i], nullptr, &old) != 0) continue;
        // A signal ignored by whoever started the run (nohup, a shell that
        // ignores SIGPIPE) stays ignored.
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = remove_temporary_and_reraise;
        sigemptyset(&action.sa_mask);
        for (int s : fatal_signals) sigaddset(&action.sa_mask, s);
        if (sigaction(fatal_signals[i], &action, nullptr) != 0) continue;
        previous_actions[i] = old;
        handler_installed[i] = true;
    }
}

void restore_handlers() {
    for (int i = 0; i < fatal_signal_count; ++i) {
        if (!handler_installed[i]) continue;
        sigaction(fatal_signals[i], &previous_actions[i], nullptr);
        handler_installed[i] = false;
    }
}

// Keeps the fatal signals away while the file system and the pending name
// are brought into step.
struct SignalBlock {
    sigset_t old;
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : fatal_signals) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;
};

// Call with the signals blocked, once the image has its name. The run is then
// complete: a stop asked for while the rename ran (a rename over a large file
// can take seconds) comes too late to keep the earlier file, so it is dropped
// rather than ending a run whose image is in place as a stopped one. Setting a
// pending signal's action to "ignore" discards it.
void drop_pending_stops() {
    sigset_t waiting;
    if (sigpending(&waiting) != 0) return;
    for (int s : fatal_signals) {
        if (!sigismember(&waiting, s)) continue;
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(s, &ignore, &old) == 0) sigaction(s, &old, nullptr);
    }
}

// Call with the signals blocked.
void set_pending(const std::string& path) {
    std::memcpy(pending_path, path.c_str(), path.size() + 1);
    pending = 1;
}

void clear_pending() {
    pending = 0;
    pending_path[0] = '\0';
}

// ---------------------------------------------------------------------------
// Names.

struct FolderAndBase {
    std::string folder_prefix;  // "" or ending in '/'
    std::string base;
};

FolderAndBase split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Follows symbolic links from `name` to the file they lead to, which may not
// exist yet. Relative targets count from the folder of the link, as the
// kernel reads them.
bool resolve_links(const std::string& name, std::string& path) {
    path = name;
    for (int hops = 0;; ++hops) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
        if (!S_ISLNK(info.st_mode)) return true;
        if (hops == 40) return false;  // as the kernel's ELOOP
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t got = readlink(path.c_str(), &target[0], target.size());
        if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return false;
        target.resize(static_cast<std::size_t>(got));
        path = target[0] == '/' ? target : split_path(path).folder_prefix + target;
    }
}

std::uint64_t next_random() {
    // Names only need to differ between runs and tries; O_EXCL settles
    // any clash.
    static std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        state = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                static_cast<std::uint64_t>(getpid()) << 40 ^ 0x9E3779B97F4A7C15ULL;
    }
    state += 0x9E3779B97F4A7C15ULL;  // splitmix64
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// ".NAME.XXXXXX" beside the image, the base shortened so that the whole name
// still fits a directory entry.
std::string temporary_name(const FolderAndBase& parts) {
    constexpr std::size_t max_entry = 255;
    constexpr std::size_t suffix = 8;  // "." before and ".XXXXXX" after
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = parts.folder_prefix + "." + parts.base.substr(0, max_entry - suffix) + ".";
    std::uint64_t bits = next_random();
    for (int i = 0; i < 6; ++i, bits >>= 6) name.push_back(alphabet[bits % 62]);
    return name;
}

constexpr int create_attempts = 100;

// Creates a named temporary beside the image and marks it for removal on a
// fatal signal.
bool create_named_temporary(const FolderAndBase& parts, ImageOutput& image) {
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        const std::string path = temporary_name(parts);
        if (path.size() >= sizeof pending_path) return false;
        SignalBlock block;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        set_pending(path);
        image.fd = fd;
        image.temporary_path = path;
        image.kind = ImageKind::named_temporary;
        return true;
    }
    return false;
}

bool create_unnamed_temporary(const FolderAndBase& parts, ImageOutput& image) {
    // Linking it into place goes through /proc/self/fd.
    if (access("/proc/self/fd", X_OK) != 0) return false;
    const std::string folder = parts.folder_prefix.empty() ? "." : parts.folder_prefix;
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    image.fd = fd;
    image.kind = ImageKind::unnamed_temporary;
    return true;
}

// Gives the unnamed temporary a hidden name beside the image, for the rename.
bool link_unnamed_temporary(ImageOutput& image) {
    const FolderAndBase parts = split_path(image.final_path);
    const std::string source = "/proc/self/fd/" + std::to_string(image.fd);
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        const std::string path = temporary_name(parts);
        if (path.size() >= sizeof pending_path) return false;
        SignalBlock block;
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        set_pending(path);
        image.temporary_path = path;
        return true;
    }
    return false;
}

bool open_direct(const char* name, ImageOutput& image) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return false;
    image.fd = fd;
    image.kind = ImageKind::direct;
    image.final_path = name;
    return true;
}

// The same file of any kind (a pipe or a device too), unlike same_file of
// app/file_identity.h, which only ever matches regular files.
bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// In a sticky folder (/tmp) only the owner of a file or of the folder may
// replace it; better to know before the question than after the whole pass.
bool may_replace(const FolderAndBase& parts, const struct stat& existing) {
    const uid_t user = geteuid();
    if (user == 0 || existing.st_uid == user) return true;
    struct stat folder;
    if (stat(parts.folder_prefix.empty() ? "." : parts.folder_prefix.c_str(), &folder) != 0) return true;
    return !(folder.st_mode & S_ISVTX) || folder.st_uid == user;
}

}  // namespace

ImageOutput::~ImageOutput() {
    discard_image_output(*this);
}

namespace {

// Reads size bytes at offset; false on a read error or a short file.
bool read_at(int fd, unsigned char* bytes, std::size_t size, std::uint64_t offset) {
    std::size_t have = 0;
    while (have < size) {
        const ssize_t got = pread(fd, bytes + have, size - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

ExistingImage check_existing_image(const char* name, const ImageFormat& format) {
    struct stat info;
    if (stat(name, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return ExistingImage::replaceable;
    // O_NONBLOCK: should the name turn into a FIFO meanwhile, do not wait.
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return ExistingImage::unreadable;
    ExistingFile file;
    file.name = name;
    bool failed = fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
    if (!failed) {
        file.size = static_cast<std::uint64_t>(info.st_size);
        file.head_size = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, sizeof file.head));
        file.tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, sizeof file.tail));
        failed = !read_at(fd, file.head, file.head_size, 0) ||
                 !read_at(fd, file.tail, file.tail_size, file.size - file.tail_size);
    }
    close(fd);
    if (failed) return ExistingImage::unreadable;
    if (file.size == 0) return ExistingImage::replaceable;  // emptied since the first look
    return format.recognise(file) ? ExistingImage::replaceable : ExistingImage::not_an_image;
}

bool open_image_output(const char* name, ImageOutput& image, bool allow_unnamed) {
    discard_image_output(image);
    struct stat named;
    const bool named_exists = stat(name, &named) == 0;
    if (named_exists) {
        if (S_ISDIR(named.st_mode)) return false;
        if (!S_ISREG(named.st_mode)) return open_direct(name, image);
        // The image asked for on standard output, which is a file: the
        // stream is the destination, as on a pipe.
        struct stat out;
        // Only when that file is empty (as "> file" leaves it): a stream that
        // appends to an earlier file ("1<>", ">>") must not cost it its bytes
        // before the image is whole, so it goes through a temporary.
        if (named.st_size == 0 && fstat(STDOUT_FILENO, &out) == 0 && same_inode(named, out))
            return open_direct(name, image);
    } else if (errno != ENOENT) {
        return false;
    }

    std::string final_path;
    if (!resolve_links(name, final_path)) return false;
    const FolderAndBase parts = split_path(final_path);
    if (parts.base.empty() || parts.base == "." || parts.base == "..") return false;

    struct stat existing;
    const bool exists = lstat(final_path.c_str(), &existing) == 0;
    if (exists != named_exists || (exists && !(S_ISREG(existing.st_mode) && same_inode(existing, named)))) {
        // The links led somewhere else than the kernel did (a link inside
        // /proc, a name changed meanwhile): write where the name leads.
        return open_direct(name, image);
    }

    if (exists && !may_replace(parts, existing)) return false;
    // A file its owner made read-only is not replaced, as opening it for
    // writing would have refused (a rename needs only the folder).
    if (exists && faccessat(AT_FDCWD, final_path.c_str(), W_OK, AT_EACCESS) != 0) return false;

    image.final_path = final_path;
    image.replaces = exists;
    // The handlers are in place before a named temporary can exist.
    install_handlers();
    if (!(allow_unnamed && create_unnamed_temporary(parts, image)) && !create_named_temporary(parts, image)) {
        restore_handlers();
        image.final_path.clear();  // nothing was created
        image.replaces = false;
        return false;
    }
    if (exists) {
        // The successor keeps the replaced file's owner where allowed, then
        // its bits (a change of owner clears set-user-ID and set-group-ID).
        image.mode = existing.st_mode & 07777;
        if (fchown(image.fd, existing.st_uid, existing.st_gid) != 0) {
            // Only a privileged run may give a file away; the bits still follow.
        }
        fchmod(image.fd, image.mode);
    }
    return true;
}

bool image_is_descriptor(const ImageOutput& image, int fd) {
    struct stat a, b;
    if (image.fd < 0 || fstat(image.fd, &a) != 0 || fstat(fd, &b) != 0) return false;
    if (same_inode(a, b) && !S_ISCHR(a.st_mode)) return true;
    // The file the image will replace, open as that stream (">> file",
    // "1<> file"): what is written there before the rename would land in it.
    return image.replaces && stat(image.final_path.c_str(), &a) == 0 && same_inode(a, b);
}

bool commit_image_output(ImageOutput& image) {
    switch (image.kind) {
    case ImageKind::none:
        return false;
    case ImageKind::direct: {
        const int fd = image.fd;
        image.fd = -1;
        image.kind = ImageKind::none;
        return close(fd) == 0;
    }
    case ImageKind::unnamed_temporary:
        if (!link_unnamed_temporary(image)) {
            discard_image_output(image);
            return false;
        }
        break;
    case ImageKind::named_temporary:
        break;
    }
    const int fd = image.fd;
    image.fd = -1;
    if (close(fd) != 0) {
        discard_image_output(image);
        return false;
    }
    {
        SignalBlock block;
        if (rename(image.temporary_path.c_str(), image.final_path.c_str()) != 0) {
            unlink(image.temporary_path.c_str());
        } else {
            image.temporary_path.clear();
            drop_pending_stops();
        }
        clear_pending();
    }
    const bool renamed = image.temporary_path.empty();
    image.temporary_path.clear();
    image.kind = ImageKind::none;
    restore_handlers();
    return renamed;
}

void discard_image_output(ImageOutput& image) {
    if (image.fd >= 0) close(image.fd);
    image.fd = -1;
    if (!image.temporary_path.empty()) {
        SignalBlock block;
        unlink(image.temporary_path.c_str());
        clear_pending();
        image.temporary_path.clear();
    }
    if (image.kind == ImageKind::unnamed_temporary || image.kind == ImageKind::named_temporary) restore_handlers();
    image.kind = ImageKind::none;
}

// ---------------------------------------------------------------------------
// The image together with its companions.

namespace {

bool write_whole(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Call with the signals blocked.
bool stop_pending() {
    sigset_t waiting;
    if (sigpending(&waiting) != 0) return false;
    for (int s : fatal_signals)
        if (sigismember(&waiting, s)) return true;
    return false;
}

// Closes an output and, unless it was written in place, leaves it on disk
// under its hidden name, ready for the rename. Call with the signals blocked.
bool close_for_rename(ImageOutput& out) {
    if (out.kind == ImageKind::none) return false;
    if (out.kind == ImageKind::unnamed_temporary && !link_unnamed_temporary(out)) return false;
    const int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0) return false;
    if (out.kind == ImageKind::direct) out.kind = ImageKind::none;  // in place already
    return true;
}

// A hidden second link to the file `out` is about to replace, so that it can
// be put back. Empty when there is nothing to keep or no link can be made.
std::string keep_replaced(const ImageOutput& out) {
    if (!out.replaces) return "";
    const FolderAndBase parts = split_path(out.final_path);
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        const std::string path = temporary_name(parts);
        if (link(out.final_path.c_str(), path.c_str()) == 0) return path;
        if (errno != EEXIST) break;
    }
    return "";
}

struct PlacedCompanion {
    std::string final_path;
    std::string kept;  // the replaced file's hidden link, or empty
    bool replaced = false;
};

// Takes back the companions already renamed: each replaced file returns
// under its name, a new one goes.
void put_back(const std::vector<PlacedCompanion>& placed) {
    for (const PlacedCompanion& p : placed) {
        if (!p.kept.empty()) {
            rename(p.kept.c_str(), p.final_path.c_str());
        } else if (!p.replaced) {
            unlink(p.final_path.c_str());
        }
    }
}

}  // namespace

bool commit_image_output_with(ImageOutput& image, const std::vector<CompanionFile>& companions) {
    if (companions.empty()) return commit_image_output(image);
    SignalBlock block;  // held to the end
    std::vector<ImageOutput> outputs(companions.size());
    bool ok = image.kind != ImageKind::none;
    for (std::size_t i = 0; ok && i < companions.size(); ++i)
        ok = open_image_output(companions[i].name.c_str(), outputs[i]) &&
             write_whole(outputs[i].fd, companions[i].bytes);
    for (std::size_t i = 0; ok && i < outputs.size(); ++i) ok = close_for_rename(outputs[i]);
    ok = ok && close_for_rename(image) && !stop_pending();

    std::vector<PlacedCompanion> placed;
    for (std::size_t i = 0; ok && i < outputs.size(); ++i) {
        ImageOutput& out = outputs[i];
        if (out.kind == ImageKind::none) continue;  // written in place
        PlacedCompanion p{out.final_path, keep_replaced(out), out.replaces};
        if (rename(out.temporary_path.c_str(), out.final_path.c_str()) != 0) {
            if (!p.kept.empty()) unlink(p.kept.c_str());
            ok = false;
            break;
        }
        out.temporary_path.clear();
        out.kind = ImageKind::none;
        placed.push_back(p);
    }
    if (ok && image.kind != ImageKind::none) {
        if (rename(image.temporary_path.c_str(), image.final_path.c_str()) != 0) {
            ok = false;
        } else {
            image.temporary_path.clear();
            image.kind = ImageKind::none;
        }
    }
    if (!ok) put_back(placed);
    for (const PlacedCompanion& p : placed)
        if (ok && !p.kept.empty()) unlink(p.kept.c_str());
    if (ok) drop_pending_stops();
    // Whatever was not renamed goes; the handlers return to what they were.
    for (ImageOutput& out : outputs) discard_image_output(out);
    discard_image_output(image);
    clear_pending();
    restore_handlers();
    return ok;
}
