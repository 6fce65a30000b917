// The image's destination: where the temporary goes, how it becomes the
// image, and what removes it when the run fails or is stopped. Linux-specific
// where it helps (O_TMPFILE, /proc/self/fd, O_PATH), with a portable named
// temporary behind it.
#include "app/image_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "raster/byte_sink.h"

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

// One live output, as the signal handler sees it: a folder and the name of a
// hidden temporary in it to remove, and a file written in place whose
// reserved space to release. Linked into one list while the stops are held.
struct PendingOutput {
    PendingOutput* previous = nullptr;
    PendingOutput* next = nullptr;
    bool linked = false;
    int folder_fd = -1;
    char temporary[256] = {};  // a directory entry, at most 255 bytes; empty for none
    int trim_fd = -1;          // a file written in place with space reserved, or -1
};

namespace {

// ---------------------------------------------------------------------------
// The signals that must not leave a temporary behind.
//
// The handler may run at any instruction, so what it reads is the list of
// live outputs, changed only while the stops are held (HoldStops). It removes
// every temporary, cuts every file written in place back to its length,
// restores the default action and raises the signal again, so that whoever
// started the run still sees the process end by that signal. It allocates
// nothing and calls only async-signal-safe functions.
//
// Holding the stops costs no system call: a stop that comes while they are
// held is noted and handled when the last hold ends, or dropped when the
// image has its name meanwhile. A set of tiles opens, parks and commits
// each tile under a hold, and masking the signals for each of those cost two
// system calls a time; so did setting up the handlers again for the set
// after the checks of its names, which StopHandlersHeld keeps in place.

constexpr int max_signals = 96;
int fatal_signals[max_signals];
int fatal_signal_count = 0;

void list_fatal_signals() {
    if (fatal_signal_count > 0) return;
    // Every signal whose default action ends the process, but SIGKILL and
    // SIGSTOP (which cannot be caught) and SIGXFSZ (ignored instead).
    const int fixed[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE,
                         SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGXCPU,
                         SIGVTALRM, SIGPROF, SIGIO, SIGSYS,
#ifdef SIGSTKFLT
                         SIGSTKFLT,
#endif
#ifdef SIGPWR
                         SIGPWR,
#endif
    };
    for (int s : fixed) fatal_signals[fatal_signal_count++] = s;
    for (int s = SIGRTMIN; s <= SIGRTMAX && fatal_signal_count < max_signals; ++s) fatal_signals[fatal_signal_count++] = s;
}

sigset_t fatal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < fatal_signal_count; ++i) sigaddset(&set, fatal_signals[i]);
    sigaddset(&set, SIGXFSZ);
    return set;
}

PendingOutput* live_outputs = nullptr;
int live_count = 0;     // outputs in the list: SIGXFSZ is ignored while there are any
int handler_users = 0;  // those and the StopHandlersHeld: the handlers are in place while there are any

// Lock-free, so that the handler may read and change them.
std::atomic<int> holds{0};         // HoldStops open now
std::atomic<int> deferred_stop{0};  // the first stop that came during a hold, or 0
// The thread that installed the handlers: the run's own, which changes the
// list of live outputs. The run's workers block every signal, but threads a
// library starts (GDAL's decoders) take whatever mask they are born with.
std::atomic<long> handling_thread{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free counters");

struct sigaction previous_actions[max_signals];
bool handler_installed[max_signals] = {};
struct sigaction previous_xfsz;
bool xfsz_ignored = false;

// A fault of the process's own making (a bad address, an illegal
// instruction), as opposed to the same signal sent by someone: it cannot be
// put off, since the instruction would only fault again.
bool is_fault(int signal_number, const siginfo_t* info) {
    const bool synchronous = signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL ||
                             signal_number == SIGFPE || signal_number == SIGTRAP || signal_number == SIGSYS;
    return synchronous && info && info->si_code > 0;
}

extern "C" void clean_up_and_reraise(int signal_number, siginfo_t* info, void*) {
    // A stop that reached another thread is sent on to the run's own, which
    // alone knows whether its list is mid-change; a fault is the faulting
    // thread's to end.
    // A thread that raised a signal at itself (abort() on one of GDAL's)
    // carries on to the default action as soon as the handler returns, so
    // it cleans up itself, as for a fault.
    const long run_thread = handling_thread.load();
    const bool raised_here = info && info->si_code == SI_TKILL && info->si_pid == getpid();
    if (run_thread != 0 && syscall(SYS_gettid) != run_thread && !is_fault(signal_number, info) && !raised_here) {
        const int interrupted_errno = errno;
        syscall(SYS_tgkill, static_cast<long>(getpid()), run_thread, static_cast<long>(signal_number));
        errno = interrupted_errno;
        return;
    }
    if (holds.load() > 0) {
        if (is_fault(signal_number, info)) {
            // As a fault with the signal masked: the default action when
            // the instruction runs again, the list being mid-change.
            std::signal(signal_number, SIG_DFL);
            return;
        }
        int none = 0;
        deferred_stop.compare_exchange_strong(none, signal_number);
        return;
    }
    for (PendingOutput* p = live_outputs; p; p = p->next) {
        if (p->temporary[0] != '\0') unlinkat(p->folder_fd, p->temporary, 0);
        struct stat info;
        if (p->trim_fd >= 0 && fstat(p->trim_fd, &info) == 0) {
            if (ftruncate(p->trim_fd, info.st_size) != 0) {
                // Nothing more can be done on the way out.
            }
        }
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);  // delivered when the handler returns
}

bool is_default(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

void install_handlers() {
    list_fatal_signals();
    handling_thread.store(syscall(SYS_gettid));
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = clean_up_and_reraise;
    // SA_RESTART: a stop put off returns from the handler into the system
    // call it interrupted, which goes on rather than failing with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_mask = fatal_set();
    for (int i = 0; i < fatal_signal_count; ++i) {
        // One call sets the handler and says what was there; the stops are
        // held meanwhile (the callers hold a HoldStops).
        struct sigaction old;
        if (handler_installed[i] || sigaction(fatal_signals[i], &action, &old) != 0) continue;
        // A signal ignored by whoever started the run (nohup, a shell that
        // ignores SIGPIPE), or handled by someone else, stays as it is.
        if (!is_default(old)) {
            sigaction(fatal_signals[i], &old, nullptr);
            continue;
        }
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

void ignore_xfsz() {
    struct sigaction old;
    if (!xfsz_ignored && sigaction(SIGXFSZ, nullptr, &old) == 0 && is_default(old)) {
        struct sigaction ignore;
        std::memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(SIGXFSZ, &ignore, nullptr) == 0) {
            previous_xfsz = old;
            xfsz_ignored = true;
        }
    }
}

void restore_xfsz() {
    if (xfsz_ignored) {
        sigaction(SIGXFSZ, &previous_xfsz, nullptr);
        xfsz_ignored = false;
    }
}

// Keeps the stops away while the file system and the list of live outputs
// are brought into step: the handler only notes a stop that comes
// meanwhile, and the end of the last hold delivers it again. Holds nest.
// Sent to the process rather than to this thread, so that a thread that
// masks the stops cannot keep one from the others.
struct HoldStops {
    HoldStops() { holds.fetch_add(1); }
    ~HoldStops() {
        if (holds.fetch_sub(1) != 1) return;
        const int stop = deferred_stop.exchange(0);
        if (stop != 0) kill(getpid(), stop);
    }
    HoldStops(const HoldStops&) = delete;
    HoldStops& operator=(const HoldStops&) = delete;
};

// Call with the stops held, once the image has its name. The run is then
// complete: a stop asked for while the rename ran (a rename over a large file
// can take seconds) comes too late to keep the earlier file, so it is dropped
// rather than ending a run whose image is in place as a stopped one. A stop
// pending in the kernel (one the caller's own mask kept back) is discarded
// by setting its action to "ignore" for a moment.
void drop_pending_stops() {
    deferred_stop.store(0);
    sigset_t waiting;
    if (sigpending(&waiting) != 0) return;
    for (int i = 0; i < fatal_signal_count; ++i) {
        const int s = fatal_signals[i];
        if (!handler_installed[i] || !sigismember(&waiting, s)) continue;
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(s, &ignore, &old) == 0) sigaction(s, &old, nullptr);
    }
}

void use_handlers() {
    if (handler_users++ == 0) install_handlers();
}

void release_handlers() {
    if (--handler_users == 0) restore_handlers();
}

// Call with the stops held. The first live output installs the handlers
// (unless a StopHandlersHeld has) and ignores SIGXFSZ, the last one gone
// restores what was there before.
void link_pending(PendingOutput& p) {
    if (p.linked) return;
    use_handlers();
    if (live_count++ == 0) ignore_xfsz();
    p.previous = nullptr;
    p.next = live_outputs;
    if (live_outputs) live_outputs->previous = &p;
    live_outputs = &p;
    p.linked = true;
}

void unlink_pending(PendingOutput& p) {
    if (!p.linked) return;
    if (p.previous) p.previous->next = p.next;
    if (p.next) p.next->previous = p.previous;
    if (live_outputs == &p) live_outputs = p.next;
    p.previous = p.next = nullptr;
    p.linked = false;
    if (--live_count == 0) restore_xfsz();
    release_handlers();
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

// The target of a symbolic link, however long.
bool read_link(const std::string& path, std::string& target) {
    for (std::size_t size = 256;; size *= 2) {
        target.assign(size, '\0');
        const ssize_t got = readlink(path.c_str(), &target[0], size);
        if (got < 0) return false;
        if (static_cast<std::size_t>(got) < size) {
            target.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (size >= (std::size_t{1} << 20)) return errno = ENAMETOOLONG, false;
    }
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
        if (hops == 40) return errno = ELOOP, false;  // as the kernel
        std::string target;
        if (!read_link(path, target)) return false;
        if (target.empty()) return errno = ENOENT, false;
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

constexpr std::size_t temporary_base_length = 255 - 8;  // "." before and ".XXXXXX" after

// ".NAME.XXXXXX", the base shortened so that the whole name still fits a
// directory entry.
std::string temporary_name(const std::string& base) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "." + base.substr(0, temporary_base_length) + ".";
    std::uint64_t bits = next_random();
    for (int i = 0; i < 6; ++i, bits >>= 6) name.push_back(alphabet[bits % 62]);
    return name;
}

constexpr int create_attempts = 100;

// A hidden temporary is held under an exclusive flock by the process that
// made it for as long as its descriptor is open, so that a run cleaning up
// after a killed one (app/tile_set.h, claim_tile_folder) can tell a live
// temporary from a dead one. A fresh file cannot be locked by anyone else;
// a file system without flock just goes without.
void hold_temporary(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Unlocked: a cleaner may take it for a dead run's (only the run of
        // a tile set with a tile of this name, in this folder, looks).
    }
}

// Call with the stops held: the hidden temporary `name` now exists.
void mark_temporary(ImageOutput& image, const std::string& name) {
    image.pending->folder_fd = image.folder_fd;
    std::memcpy(image.pending->temporary, name.c_str(), name.size() + 1);
    image.temporary_name = name;
    link_pending(*image.pending);
}

void forget_temporary(ImageOutput& image) {
    image.pending->temporary[0] = '\0';
    image.temporary_name.clear();
}

bool fail(ImageOutput& image, OutputFailure failure, int error) {
    image.failure = failure;
    image.error = error;
    return false;
}

bool fail_system_call(ImageOutput& image) {
    return fail(image, OutputFailure::system_call, errno);
}

// Creates a named temporary beside the image, marked for removal on a fatal
// signal.
bool create_named_temporary(ImageOutput& image) {
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        const std::string name = temporary_name(image.base);
        HoldStops hold;
        const int fd = openat(image.folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        hold_temporary(fd);
        mark_temporary(image, name);
        image.fd = fd;
        image.kind = ImageKind::named_temporary;
        return true;
    }
    errno = EEXIST;
    return false;
}

bool create_unnamed_temporary(ImageOutput& image) {
    // Linking it into place goes through /proc/self/fd; asked once, as a
    // tile set opens a file for each tile.
    static const bool proc_fd = access("/proc/self/fd", X_OK) == 0;
    if (!proc_fd) return false;
    const int fd = openat(image.folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    image.fd = fd;
    image.kind = ImageKind::unnamed_temporary;
    return true;
}

// Gives the unnamed temporary the name `name` in the image's folder. Call
// with the stops held.
int link_unnamed(const ImageOutput& image, const char* name) {
    const std::string source = "/proc/self/fd/" + std::to_string(image.fd);
    return linkat(AT_FDCWD, source.c_str(), image.folder_fd, name, AT_SYMLINK_FOLLOW);
}

// Gives the unnamed temporary a hidden name beside the image, for the rename.
bool link_unnamed_as_hidden(ImageOutput& image) {
    hold_temporary(image.fd);  // before it has a name
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        const std::string name = temporary_name(image.base);
        HoldStops hold;
        if (link_unnamed(image, name.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        mark_temporary(image, name);
        return true;
    }
    errno = EEXIST;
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

// Whether the file `named` (a name's stat, links followed) is written in
// place rather than replaced: anything but a regular file or a folder, and
// the image asked for on standard output when that is a file (the stream is
// the destination, as on a pipe). Only when that file is empty (as "> file"
// leaves it): a stream that appends to an earlier file ("1<>", ">>") must
// not cost it its bytes before the image is whole, so it goes through a
// temporary.
bool stat_written_in_place(const struct stat& named) {
    if (S_ISDIR(named.st_mode)) return false;
    if (!S_ISREG(named.st_mode)) return true;
    struct stat out;
    return named.st_size == 0 && fstat(STDOUT_FILENO, &out) == 0 && same_inode(named, out);
}

// In a sticky folder (/tmp) only the owner of a file or of the folder may
// replace it; better to know before the question than after the whole pass.
bool may_replace(int folder_fd, const struct stat& existing) {
    const uid_t user = geteuid();
    if (user == 0 || existing.st_uid == user) return true;
    struct stat folder;
    if (fstat(folder_fd, &folder) != 0) return true;
    return !(folder.st_mode & S_ISVTX) || folder.st_uid == user;
}

// Reads size bytes at offset; false on a read error (errno set) or a short
// file.
bool read_at(int fd, unsigned char* bytes, std::size_t size, std::uint64_t offset) {
    std::size_t have = 0;
    while (have < size) {
        const ssize_t got = pread(fd, bytes + have, size - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = EIO;  // shorter than its length said
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// What is at `base` in the folder, as check_existing_image says it; the
// format judges it by `judged_name` (the name the run was given, which may
// be a link to `base`). With no format, any regular file that is not empty
// counts as not an image.
ExistingImage check_existing_at(int folder_fd, const char* base, const ImageFormat* format,
                                const char* judged_name) {
    struct stat info;
    if (fstatat(folder_fd, base, &info, 0) != 0) return ExistingImage::replaceable;
    if (S_ISBLK(info.st_mode)) return ExistingImage::block_device;
    if (!S_ISREG(info.st_mode) || info.st_size == 0) return ExistingImage::replaceable;
    // O_NONBLOCK: should the name turn into a FIFO meanwhile, do not wait.
    const int fd = openat(folder_fd, base, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return ExistingImage::unreadable;
    ExistingFile file;
    file.name = judged_name;
    bool failed = fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
    if (!failed) {
        file.size = static_cast<std::uint64_t>(info.st_size);
        file.head_size = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, sizeof file.head));
        file.tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, sizeof file.tail));
        failed = !read_at(fd, file.head, file.head_size, 0) ||
                 !read_at(fd, file.tail, file.tail_size, file.size - file.tail_size);
    }
    const int error = errno;
    close(fd);
    if (failed) return errno = error, ExistingImage::unreadable;
    if (file.size == 0) return ExistingImage::replaceable;  // emptied since the first look
    return format && format->recognise(file) ? ExistingImage::replaceable : ExistingImage::not_an_image;
}

int open_folder(const std::string& folder_prefix) {
    return open(folder_prefix.empty() ? "." : folder_prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::int64_t free_bytes_of(int fd) {
    struct statvfs info;
    if (fd < 0 || fstatvfs(fd, &info) != 0) return -1;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

}  // namespace

StopHandlersHeld::StopHandlersHeld() {
    HoldStops hold;
    use_handlers();
}

StopHandlersHeld::~StopHandlersHeld() {
    HoldStops hold;
    release_handlers();
}

ImageOutput::ImageOutput() : pending(new PendingOutput) {}

ImageOutput::~ImageOutput() {
    discard_image_output(*this);
}

ExistingImage check_existing_image(const char* name, const ImageFormat& format) {
    return check_existing_at(AT_FDCWD, name, &format, name);
}

bool image_written_in_place(const char* name) {
    struct stat named;
    return stat(name, &named) == 0 && stat_written_in_place(named);
}

bool output_place(const std::string& name, OutputPlace& place) {
    std::string final_path;
    if (!resolve_links(name, final_path)) return false;
    const FolderAndBase parts = split_path(final_path);
    struct stat folder;
    if (stat(parts.folder_prefix.empty() ? "." : parts.folder_prefix.c_str(), &folder) != 0) return false;
    place.folder_device = folder.st_dev;
    place.folder_inode = folder.st_ino;
    place.base = parts.base;
    return true;
}

std::string hidden_temporary_base(const std::string& base) {
    return base.substr(0, temporary_base_length);
}

bool is_hidden_temporary(const std::string& entry, std::string& cut_base) {
    constexpr std::size_t suffix = 7;  // ".XXXXXX"
    if (entry.size() < 1 + suffix + 1 || entry[0] != '.' || entry[entry.size() - suffix] != '.') return false;
    for (std::size_t i = entry.size() - suffix + 1; i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    cut_base = entry.substr(1, entry.size() - suffix - 1);
    return true;
}

namespace {

bool open_destination(const char* name, ImageOutput& image, bool allow_unnamed) {
    struct stat named;
    const bool named_exists = stat(name, &named) == 0;
    if (named_exists) {
        if (S_ISDIR(named.st_mode)) return errno = EISDIR, false;
        if (stat_written_in_place(named)) return open_direct(name, image);
    } else if (errno != ENOENT) {
        return false;
    }

    std::string final_path;
    if (!resolve_links(name, final_path)) return false;
    const FolderAndBase parts = split_path(final_path);
    if (parts.base.empty() || parts.base == "." || parts.base == "..") return errno = EISDIR, false;

    image.folder_fd = open_folder(parts.folder_prefix);
    if (image.folder_fd < 0) return false;
    image.base = parts.base;

    struct stat existing;
    const bool exists = fstatat(image.folder_fd, parts.base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists != named_exists || (exists && !(S_ISREG(existing.st_mode) && same_inode(existing, named)))) {
        // The links led somewhere else than the kernel did (a link inside
        // /proc, a name changed meanwhile): write where the name leads.
        close(image.folder_fd);
        image.folder_fd = -1;
        image.base.clear();
        return open_direct(name, image);
    }

    if (exists && !may_replace(image.folder_fd, existing)) return errno = EPERM, false;
    // A file its owner made read-only is not replaced, as opening it for
    // writing would have refused (a rename needs only the folder).
    if (exists && faccessat(image.folder_fd, parts.base.c_str(), W_OK, AT_EACCESS) != 0) return false;

    image.final_path = final_path;
    image.replaces = exists;
    if (exists) {
        image.replaced_fd = openat(image.folder_fd, parts.base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat held;
        if (image.replaced_fd < 0 || fstat(image.replaced_fd, &held) != 0) return false;
        // Another file took the name between the look and the hold: no call
        // failed, so say that the name is busy changing; a later run may
        // find it settled.
        if (!same_inode(held, existing)) return errno = EAGAIN, false;
    }
    if (!(allow_unnamed && create_unnamed_temporary(image)) && !create_named_temporary(image)) return false;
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

// Right before the image takes its name: a file put there during the run must
// be something the image may replace, as at the start. Only a regular file
// is ever replaced by the rename: a link, a FIFO, a device or a folder that
// took the name meanwhile stays as it is, and so does the file that was there
// from the start if it was written over meanwhile and is no longer an image.
bool still_replaceable(ImageOutput& image) {
    struct stat now;
    if (fstatat(image.folder_fd, image.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone
    if (S_ISDIR(now.st_mode)) return fail(image, OutputFailure::system_call, EISDIR);
    if (S_ISBLK(now.st_mode)) return fail(image, OutputFailure::block_device, 0);
    if (!S_ISREG(now.st_mode)) return fail(image, OutputFailure::not_an_image, 0);
    // With no format to judge by, the file that was there at the start,
    // checked then, stays replaceable.
    struct stat held;
    if (!image.format && image.replaced_fd >= 0 && fstat(image.replaced_fd, &held) == 0 && same_inode(held, now))
        return true;
    switch (check_existing_at(image.folder_fd, image.base.c_str(), image.format, image.given_name.c_str())) {
    case ExistingImage::replaceable: return true;
    case ExistingImage::not_an_image: return fail(image, OutputFailure::not_an_image, 0);
    case ExistingImage::block_device: return fail(image, OutputFailure::block_device, 0);
    case ExistingImage::unreadable: break;
    }
    return fail_system_call(image);
}

// The unnamed temporary straight to the image's name: no moment at which a
// hidden name exists. False with errno EEXIST when a file took the name
// meanwhile.
bool link_straight(ImageOutput& image) {
    HoldStops hold;
    if (link_unnamed(image, image.base.c_str()) != 0) return false;
    drop_pending_stops();
    return true;
}

bool rename_into_place(ImageOutput& image) {
    HoldStops hold;
    if (renameat(image.folder_fd, image.temporary_name.c_str(), image.folder_fd, image.base.c_str()) != 0)
        return false;
    forget_temporary(image);
    drop_pending_stops();
    return true;
}

// Closes the output and everything it holds (a temporary that was not given
// the name is removed); with `measure_free`, the free space of its folder is
// taken once the temporary is gone: the space the image could have. Call
// with the stops held.
void release_output(ImageOutput& image, bool measure_free) {
    if (image.fd >= 0) close(image.fd);
    image.fd = -1;
    if (!image.temporary_name.empty()) unlinkat(image.folder_fd, image.temporary_name.c_str(), 0);
    forget_temporary(image);
    if (measure_free && image.folder_fd >= 0) image.free_bytes = free_bytes_of(image.folder_fd);
    image.pending->trim_fd = -1;
    unlink_pending(*image.pending);
    if (image.folder_fd >= 0) close(image.folder_fd);
    image.folder_fd = -1;
    if (image.replaced_fd >= 0) close(image.replaced_fd);
    image.replaced_fd = -1;
    image.kind = ImageKind::none;
    image.reserved = false;
}

// Gives up the output after a commit, whole or failed.
void finish_output(ImageOutput& image) {
    HoldStops hold;
    release_output(image, false);
}

bool commit_temporary(ImageOutput& image) {
    if (image.kind == ImageKind::unnamed_temporary && !image.replaces) {
        if (link_straight(image)) {
            // Linked: the image is in place, so a failed close now must take
            // it away again.
            const int fd = image.fd;
            image.fd = -1;
            if (close(fd) != 0) {
                const int error = errno;
                unlinkat(image.folder_fd, image.base.c_str(), 0);
                return fail(image, OutputFailure::system_call, error);
            }
            return true;
        }
        if (errno != EEXIST) return fail_system_call(image);
        // A file took the name during the run: replace it like one that was
        // there from the start, if it may be replaced.
    }
    if (!still_replaceable(image)) return false;
    if (image.kind == ImageKind::unnamed_temporary && !link_unnamed_as_hidden(image)) return fail_system_call(image);
    const int fd = image.fd;
    image.fd = -1;
    if (close(fd) != 0) return fail_system_call(image);
    if (!rename_into_place(image)) return fail_system_call(image);
    return true;
}

}  // namespace

bool open_image_output(const char* name, ImageOutput& image, bool allow_unnamed) {
    discard_image_output(image);
    image.given_name = name;
    image.failure = OutputFailure::none;
    image.error = 0;
    image.free_bytes = -1;
    if (open_destination(name, image, allow_unnamed)) {
        // Every live output has the handlers behind it, and SIGXFSZ ignored.
        HoldStops hold;
        link_pending(*image.pending);
        return true;
    }
    const int error = errno;
    discard_image_output(image);
    image.final_path.clear();  // nothing was created
    image.replaces = false;
    fail(image, OutputFailure::system_call, error);
    return false;
}

bool reserve_image_space(ImageOutput& image, std::uint64_t size) {
    if (image.fd < 0) return true;
    errno = 0;
    if (reserve_file_space(image.fd, size)) {
        image.reserved = true;
        if (image.kind == ImageKind::direct) {
            // Released again should the run fail or be stopped.
            HoldStops hold;
            image.pending->trim_fd = image.fd;
        }
        return true;
    }
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) return fail(image, OutputFailure::system_call, error);
    return true;  // cannot reserve here; the writes allocate as they go
}

std::int64_t output_free_bytes(const ImageOutput& image) {
    return free_bytes_of(image.folder_fd);
}

bool image_is_descriptor(const ImageOutput& image, int fd) {
    struct stat a, b;
    if (image.fd < 0 || fstat(image.fd, &a) != 0 || fstat(fd, &b) != 0) return false;
    if (same_inode(a, b) && !S_ISCHR(a.st_mode)) return true;
    // The file the image will replace, open as that stream (">> file",
    // "1<> file"): what is written there before the rename would land in it.
    return image.replaces && fstatat(image.folder_fd, image.base.c_str(), &a, 0) == 0 && same_inode(a, b);
}

bool commit_image_output(ImageOutput& image) {
    image.failure = OutputFailure::none;
    image.error = 0;
    bool committed = false;
    switch (image.kind) {
    case ImageKind::none:
        fail(image, OutputFailure::system_call, EBADF);
        break;
    case ImageKind::direct: {
        const int fd = image.fd;
        image.fd = -1;
        committed = close(fd) == 0 || (fail_system_call(image), false);
        break;
    }
    case ImageKind::unnamed_temporary:
    case ImageKind::named_temporary:
        committed = commit_temporary(image);
        break;
    }
    if (committed) {
        image.reserved = false;  // the image fills what was reserved
        finish_output(image);
        return true;
    }
    discard_image_output(image);
    return false;
}

void discard_image_output(ImageOutput& image) {
    HoldStops hold;
    const bool was_open = image.kind != ImageKind::none;
    struct stat info;
    const bool in_place_file = image.kind == ImageKind::direct && image.fd >= 0 && fstat(image.fd, &info) == 0 &&
                               S_ISREG(info.st_mode);
    if (in_place_file) {
        // Written in place: keep what was written, release the rest of what
        // was reserved.
        if (image.reserved && ftruncate(image.fd, info.st_size) != 0) {
            // The space stays reserved; the file's bytes are as written.
        }
        image.free_bytes = free_bytes_of(image.fd);
    }
    release_output(image, was_open);
}

bool park_image_output(ImageOutput& image) {
    image.failure = OutputFailure::none;
    image.error = 0;
    bool ok = true;
    switch (image.kind) {
    case ImageKind::none:
        ok = fail(image, OutputFailure::system_call, EBADF);
        break;
    case ImageKind::direct:
    case ImageKind::named_temporary:
        break;
    case ImageKind::unnamed_temporary:
        // Closing an unnamed file would lose it: it gets its hidden name first.
        if (image.fd >= 0 && !link_unnamed_as_hidden(image)) {
            ok = fail_system_call(image);
        } else {
            image.kind = ImageKind::named_temporary;
        }
        break;
    }
    if (ok && image.fd >= 0) {
        const int fd = image.fd;
        image.fd = -1;
        if (close(fd) != 0) ok = fail_system_call(image);
    }
    if (!ok) {
        discard_image_output(image);
        return false;
    }
    // The file being replaced is checked again by its format at the commit.
    if (image.replaced_fd >= 0) close(image.replaced_fd);
    image.replaced_fd = -1;
    image.reserved = false;  // what was reserved is filled
    return true;
}

namespace {

// The file at an image's name kept under a hidden name beside it while a
// set is given its names, so that a failure can put it back: a second link
// where the file system has them, otherwise the file itself moved aside.
struct EarlierFile {
    std::string name;    // empty: nothing kept
    bool moved = false;  // moved aside rather than linked
};

bool keep_earlier_file(const ImageOutput& image, EarlierFile& kept) {
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        const std::string name = temporary_name(image.base);
        if (linkat(image.folder_fd, image.base.c_str(), image.folder_fd, name.c_str(), 0) == 0) {
            kept.name = name;
            return true;
        }
        if (errno == EEXIST) continue;
        struct stat info;
        if (fstatat(image.folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (renameat(image.folder_fd, image.base.c_str(), image.folder_fd, name.c_str()) != 0) return false;
        kept.name = name;
        kept.moved = true;
        return true;
    }
    errno = EEXIST;
    return false;
}

}  // namespace

bool commit_image_outputs(ImageOutput* const* images, std::size_t count) {
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) ok = park_image_output(*images[i]);
    if (!ok) {
        for (std::size_t i = 0; i < count; ++i) discard_image_output(*images[i]);
        return false;
    }
    std::vector<EarlierFile> kept(count);
    std::size_t placed = 0;  // images before this one have their names
    {
        HoldStops hold;
        for (; placed < count; ++placed) {
            ImageOutput& image = *images[placed];
            if (image.kind != ImageKind::named_temporary) continue;  // written in place
            struct stat there;
            const bool occupied = fstatat(image.folder_fd, image.base.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
            // A folder that took the name during the run is never moved aside.
            if (occupied && S_ISDIR(there.st_mode)) {
                fail(image, OutputFailure::system_call, EISDIR);
                ok = false;
                break;
            }
            if (occupied && (!still_replaceable(image) || !keep_earlier_file(image, kept[placed]))) {
                if (image.failure == OutputFailure::none) fail_system_call(image);
                ok = false;
                break;
            }
            if (renameat(image.folder_fd, image.temporary_name.c_str(), image.folder_fd, image.base.c_str()) != 0) {
                fail_system_call(image);
                ok = false;
                break;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            ImageOutput& image = *images[i];
            if (image.kind != ImageKind::named_temporary) continue;
            const EarlierFile& earlier = kept[i];
            const int folder = image.folder_fd;
            if (ok) {
                if (!earlier.name.empty()) unlinkat(folder, earlier.name.c_str(), 0);
                forget_temporary(image);
            } else if (i < placed) {
                // Undone: the earlier file back at its name, or nothing there.
                if (!earlier.name.empty()) {
                    renameat(folder, earlier.name.c_str(), folder, image.base.c_str());
                } else {
                    unlinkat(folder, image.base.c_str(), 0);
                }
                forget_temporary(image);
            } else if (!earlier.name.empty()) {
                // Not renamed: a second link goes, a file moved aside comes
                // back (the temporary goes with the output, below).
                if (earlier.moved) {
                    renameat(folder, earlier.name.c_str(), folder, image.base.c_str());
                } else {
                    unlinkat(folder, earlier.name.c_str(), 0);
                }
            }
        }
        if (ok) drop_pending_stops();
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (ok) {
            finish_output(*images[i]);
        } else {
            discard_image_output(*images[i]);
        }
    }
    return ok;
}
