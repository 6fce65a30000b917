/*
 * Serves a string as a stdio stream through glibc's fopencookie. memory_stream allocates a Held
 * and passes it as the cookie; reads and seeks then share its position, and closing the stream
 * deletes it.
 */
#include "support_streams.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace testing_support {

namespace {

struct Held {
    std::string bytes;
    // Stays between 0 and bytes.size(), so the subtraction in read_held cannot wrap.
    std::size_t position = 0;
};

ssize_t read_held(void* cookie, char* buffer, std::size_t size) {
    auto& held = *static_cast<Held*>(cookie);
    const std::size_t left = held.bytes.size() - held.position;
    const std::size_t count = size < left ? size : left;
    std::memcpy(buffer, held.bytes.data() + held.position, count);
    held.position += count;
    // Zero, once no bytes are left, tells stdio the stream has ended.
    return static_cast<ssize_t>(count);
}

int seek_held(void* cookie, off64_t* offset, int whence) {
    auto& held = *static_cast<Held*>(cookie);
    const long long base = whence == SEEK_SET   ? 0
                           : whence == SEEK_CUR ? static_cast<long long>(held.position)
                                                : static_cast<long long>(held.bytes.size());
    // With 10 bytes, SEEK_END and 5 give a target of 15: that is reported back, while position
    // stops at 10.
    const long long target = base + *offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    // Like a file, a stream may be positioned past its end; reads there give
    // nothing.
    held.position = static_cast<std::size_t>(target) < held.bytes.size() ? static_cast<std::size_t>(target)
                                                                         : held.bytes.size();
    *offset = target;
    return 0;
}

int close_held(void* cookie) {
    delete static_cast<Held*>(cookie);
    return 0;
}

}  // namespace

std::FILE* memory_stream(const std::string& bytes) {
    auto* held = new Held{bytes, 0};
    cookie_io_functions_t functions{};
    functions.read = read_held;
    functions.seek = seek_held;
    functions.close = close_held;
    std::FILE* stream = fopencookie(held, "r", functions);
    if (!stream) {
        // Without a stream, close_held will not run, so the copy is freed here.
        delete held;
        std::abort();
    }
    return stream;
}

}  // namespace testing_support
