/*
 * Gathers bytes in a borrowed block and passes them to the sink's write function, which fd_sink
 * sets to write(2) on a descriptor. Full blocks leave through sink_commit, which sink_write also
 * uses, and the remainder through sink_finish, which must come last. After a failure the calls
 * still empty the block but write nothing more.
 */
#include "raster/byte_sink.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool write_to_fd(void* context, const unsigned char* data, std::size_t size) {
    return write_fully(static_cast<int>(reinterpret_cast<std::intptr_t>(context)), data, size);
}

// Hands `size` bytes on, unless an earlier write failed; the first failure
// is kept with its errno.
void hand_on(ByteSink& sink, const unsigned char* data, std::size_t size) {
    if (sink.failed) return;
    // Cleared so that a write failing without setting errno is recorded as EIO, not as some older
    // error.
    errno = 0;
    if (sink.write(sink.context, data, size)) return;
    sink.failed = true;
    sink.error = errno != 0 ? errno : EIO;
}

}  // namespace

bool write_fully(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ByteSink fd_sink(int fd, unsigned char* block, std::size_t block_size) {
    ByteSink sink;
    sink.write = write_to_fd;
    sink.context = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));  // the descriptor itself
    sink.block = block;
    sink.block_size = block_size;
    return sink;
}

bool sink_commit(ByteSink& sink, std::size_t size) {
    sink.filled += size;
    while (sink.filled >= sink.block_size) {
        hand_on(sink, sink.block, sink.block_size);
        sink.filled -= sink.block_size;
        // Bytes past the block's end start the next one: with 262144-byte blocks, 262140 filled
        // plus 6 committed hands on one block and moves 2 bytes to the front. memmove, because the
        // ranges overlap when more than block_size bytes remain.
        std::memmove(sink.block, sink.block + sink.block_size, sink.filled);
    }
    return !sink.failed;
}

bool sink_write(ByteSink& sink, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        // Never more than the room left, so the copy needs no slack.
        const std::size_t n = size < sink_room(sink) ? size : sink_room(sink);
        std::memcpy(sink_space(sink), data, n);
        sink_commit(sink, n);
        data += n;
        size -= n;
    }
    return !sink.failed;
}

bool sink_finish(ByteSink& sink) {
    if (sink.filled > 0) hand_on(sink, sink.block, sink.filled);
    sink.filled = 0;
    return !sink.failed;
}

bool reserve_file_space(int fd, std::uint64_t size) {
    struct stat info;
    // The upper bound keeps the size positive once cast to a 64-bit off_t.
    if (size == 0 || size > static_cast<std::uint64_t>(INT64_MAX) || ::fstat(fd, &info) != 0 ||
        !S_ISREG(info.st_mode))
        return false;
#if defined(__linux__)
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0;
#else
    // posix_fallocate would set the length too, and where the file system
    // cannot reserve it writes the whole size instead.
    return false;
#endif
}
