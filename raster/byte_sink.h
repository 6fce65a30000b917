// Where image bytes go: a write function and a block, so the same code fills
// a file or a test buffer.
//
// Offers:
// - ByteSink, fd_sink, sink_space / sink_room / sink_commit, sink_write,
//   sink_finish. A sink gathers the bytes in its block and hands them on one
//   whole block at a time: every write but the last is block_size bytes long
//   and starts at a multiple of block_size from where the sink began (an
//   image's header bytes are the first bytes of block 0). A sink remembers
//   its first failure and the errno it left, so callers ask once, after
//   sink_finish;
// - reserve_file_space: an image's final size reserved on disk first, where
//   that size is known in advance.
#pragma once

#include <cstddef>
#include <cstdint>

// Blocks of 256 KiB wrote fastest here, with smaller and larger ones no
// better: whole page-cache pages are filled by each write, and the block stays
// in the processor's caches while it is filled.
constexpr std::size_t image_block_size = 256 * 1024;
// A block buffer is block_size + block_slack bytes: the last pixel put into
// a block may run past its end, and what runs over starts the next block.
constexpr std::size_t block_slack = 16;

struct ByteSink {
    // Takes one block (or the last, shorter one); false when it failed.
    bool (*write)(void* context, const unsigned char* data, std::size_t size) = nullptr;
    void* context = nullptr;
    unsigned char* block = nullptr;   // block_size + block_slack bytes, borrowed
    std::size_t block_size = 0;       // at least 1
    std::size_t filled = 0;           // bytes of the current block so far
    bool failed = false;
    int error = 0;                    // errno of the first failed write (EIO when it set none)
};

// Writes with write(2) to `fd`, resuming after a signal or a short write.
ByteSink fd_sink(int fd, unsigned char* block, std::size_t block_size);

// All `size` bytes to `fd` with write(2), resuming after a signal or a short
// write; false on a failure (errno says which) or a write that takes
// nothing.
bool write_fully(int fd, const unsigned char* data, std::size_t size);

// Where the next bytes go, and how many fit the current block (at least 1).
// Up to block_slack bytes more may be written past them.
inline unsigned char* sink_space(ByteSink& sink) { return sink.block + sink.filled; }
inline std::size_t sink_room(const ByteSink& sink) { return sink.block_size - sink.filled; }

// Takes `size` bytes just written at sink_space (at most sink_room +
// block_slack) and hands the block on once it is full.
bool sink_commit(ByteSink& sink, std::size_t size);

bool sink_write(ByteSink& sink, const unsigned char* data, std::size_t size);

// Hands on the last, partial block. True when every byte went out.
bool sink_finish(ByteSink& sink);

// Reserves `size` bytes on disk for a regular file, so that writing it does
// not allocate as it goes; the file's length stays as it is, so a run that
// stops early leaves only what it wrote. False where `fd` is not a regular
// file or its file system refuses; nothing changes then, and writing works
// as before (a full disk is still found by the writes).
bool reserve_file_space(int fd, std::uint64_t size);
