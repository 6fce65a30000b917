// Unit tests of the I/O path: the walk over a region of the grid (what it
// hands on, and what it reads from a file or a pipe), the block sink, the
// conversion pass through it, and the reservation of the image's space.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "raster/grid_reader.h"
#include "raster/byte_sink.h"
#include "raster/formats/image_encoder.h"
#include "raster/value_scaling.h"
#include "skip_or_fail.h"
#include "support.h"

using testing_support::grid_bytes;
using testing_support::hex;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// columns x rows samples numbered from 1, so that every sample and both its
// bytes differ from their neighbours'.
std::string numbered_grid(std::int32_t columns, std::int32_t rows) {
    std::vector<std::int32_t> samples;
    for (std::int64_t i = 0; i < std::int64_t{columns} * rows; ++i)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>((i + 1) * 0x0101 + i / 255)));
    return grid_bytes(samples);
}

// The stored bytes of the region, row by row, cut out of the grid's bytes.
std::vector<std::string> region_rows(const std::string& grid, std::int32_t columns, const Region& region) {
    std::vector<std::string> rows;
    for (std::int32_t r = region.first_row; r < region.end_row; ++r)
        rows.push_back(grid.substr((std::size_t(r) * columns + region.first_column) * 2,
                                   std::size_t(region_width(region)) * 2));
    return rows;
}

enum class Source { file, pipe };

// The grid as an open descriptor: a file in a temporary folder, or the read
// end of a pipe that already holds every byte (fixtures stay below the
// pipe's 64 KiB) and whose writing end is closed.
struct OpenGrid {
    TempDir dir;
    int fd = -1;
    OpenGrid(const std::string& bytes, Source source) {
        if (source == Source::file) {
            write_file(dir.file("g.dem"), bytes);
            fd = ::open(dir.file("g.dem").c_str(), O_RDONLY);
        } else {
            int ends[2];
            if (::pipe(ends) != 0) return;
            if (::write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
            ::close(ends[1]);
            fd = ends[0];
        }
    }
    ~OpenGrid() {
        if (fd >= 0) ::close(fd);
    }
    OpenGrid(const OpenGrid&) = delete;
    OpenGrid& operator=(const OpenGrid&) = delete;
};

// What a walk handed on: the pieces of each finished row, joined.
struct Walked {
    PassResult pass = PassResult::ok;
    std::vector<std::string> rows;
    std::string current;
};

Walked walk(GridReader& reader, const Region& region) {
    Walked walked;
    PassProgress progress;
    progress.context = &walked;
    progress.rows_done = [](void* context, std::int64_t rows) {
        auto& w = *static_cast<Walked*>(context);
        EXPECT_EQ(rows, static_cast<std::int64_t>(w.rows.size()) + 1);
        w.rows.push_back(w.current);
        w.current.clear();
    };
    walked.pass = for_each_region_piece(
        reader, region,
        [&](const unsigned char* bytes, std::int64_t count) {
            EXPECT_GT(count, 0);
            walked.current.append(reinterpret_cast<const char*>(bytes), std::size_t(count) * 2);
            return true;
        },
        &progress);
    return walked;
}

// Bytes this process has read through read(2) and pread(2) so far, less the
// read of the counter itself.
long long bytes_read_so_far() {
    const int fd = ::open("/proc/self/io", O_RDONLY);
    if (fd < 0) return -1;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* field = std::strstr(text, "rchar: ");
    return field ? std::atoll(field + 7) : -1;
}

TEST(RegionWalk, HandsOnTheSelectedSamplesOfEachRow) {
    struct Row {
        const char* name;
        std::int32_t columns, rows;
        Region region;
        std::size_t buffer_size;
        Source source;
    };
    const Row rows[] = {
        {"whole grid", 5, 4, {0, 5, 0, 4}, grid_buffer_size, Source::file},
        {"from the second row", 3, 3, {0, 3, 1, 3}, grid_buffer_size, Source::file},
        {"rectangle at the right edge", 5, 4, {2, 5, 1, 4}, grid_buffer_size, Source::file},
        {"rows split over small buffers", 5, 4, {2, 5, 1, 4}, 4, Source::file},
        {"odd buffer size", 5, 4, {0, 5, 0, 4}, 7, Source::file},
        {"one column", 1, 7, {0, 1, 2, 7}, 4, Source::file},
        {"wide gaps, last two columns", 3000, 3, {2998, 3000, 0, 3}, grid_buffer_size, Source::file},
        {"wide gaps, span larger than the buffer", 5000, 3, {0, 100, 1, 3}, 64, Source::file},
        {"pipe, whole grid", 5, 4, {0, 5, 0, 4}, 6, Source::pipe},
        {"pipe, rectangle at the right edge", 5, 4, {2, 5, 1, 4}, 4, Source::pipe},
        {"pipe, wide gaps", 3000, 3, {999, 1002, 1, 3}, 64, Source::pipe},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string grid = numbered_grid(row.columns, row.rows);
        OpenGrid open(grid, row.source);
        ASSERT_GE(open.fd, 0);
        std::vector<unsigned char> buffer(row.buffer_size);
        GridReader reader{open.fd, buffer.data(), buffer.size(), row.columns};
        const Walked walked = walk(reader, row.region);
        EXPECT_EQ(walked.pass, PassResult::ok);
        EXPECT_EQ(walked.rows, region_rows(grid, row.columns, row.region));
        EXPECT_EQ(walked.current, "");  // no piece after the last row
    }
}

// A region of no columns holds no sample: nothing is read and its rows are
// not walked one by one (a header may give 2^31 - 1 of them).
TEST(RegionWalk, NoColumnsIsNoWalk) {
    OpenGrid open("", Source::file);
    ASSERT_GE(open.fd, 0);
    std::vector<unsigned char> buffer(grid_buffer_size);
    GridReader reader{open.fd, buffer.data(), buffer.size(), 0};
    const Walked walked = walk(reader, Region{0, 0, 0, 1000});
    EXPECT_EQ(walked.pass, PassResult::ok);
    EXPECT_TRUE(walked.rows.empty());
}

TEST(RegionWalk, ReadsOnlyWhatTheRegionNeeds) {
    if (bytes_read_so_far() < 0) SKIP_OR_FAIL("no /proc/self/io here");
    struct Row {
        const char* name;
        std::int32_t columns, rows;
        Region region;
        Source source;
        long long bytes_read;
    };
    const Row rows[] = {
        // The gap between rows is large: each row's selected bytes alone.
        {"one column of wide rows", 3000, 10, {4, 5, 0, 10}, Source::file, 10 * 2},
        {"whole rows in the middle", 3000, 10, {0, 3000, 2, 4}, Source::file, 2 * 6000},
        // Small gaps are read through, from the first selected byte to the
        // last: rows 2..5, columns 2..99 of 100.
        {"small gaps", 100, 10, {1, 99, 1, 5}, Source::file, (4 * 200 + 99 * 2) - (200 + 2)},
        // A pipe is read from its start up to the last selected byte.
        {"pipe", 100, 10, {1, 99, 1, 5}, Source::pipe, 4 * 200 + 99 * 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string grid = numbered_grid(row.columns, row.rows);
        OpenGrid open(grid, row.source);
        ASSERT_GE(open.fd, 0);
        std::vector<unsigned char> buffer(grid_buffer_size);
        GridReader reader{open.fd, buffer.data(), buffer.size(), row.columns};
        const long long before = bytes_read_so_far();
        const Walked walked = walk(reader, row.region);
        const long long after = bytes_read_so_far();
        EXPECT_EQ(walked.pass, PassResult::ok);
        EXPECT_EQ(walked.rows, region_rows(grid, row.columns, row.region));
        // The counter's own read of /proc/self/io is a few hundred bytes.
        const long long counter = after - before - row.bytes_read;
        EXPECT_GT(counter, 0);
        EXPECT_LT(counter, 1024);
        if (row.source == Source::pipe) {
            // The rest is still in the pipe, untouched.
            std::string rest(grid.size(), '\0');
            const ssize_t n = ::read(open.fd, &rest[0], rest.size());
            ASSERT_GE(n, 0);
            rest.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(rest, grid.substr(static_cast<std::size_t>(row.bytes_read)));
        }
    }
}

TEST(RegionWalk, ReadFailures) {
    const std::string grid = numbered_grid(4, 3);
    const Region whole{0, 4, 0, 3};
    std::vector<unsigned char> buffer(grid_buffer_size);
    {
        SCOPED_TRACE("file ends inside the last row");
        OpenGrid open(grid.substr(0, grid.size() - 2), Source::file);
        GridReader reader{open.fd, buffer.data(), buffer.size(), 4};
        const Walked walked = walk(reader, whole);
        EXPECT_EQ(walked.pass, PassResult::read_failed);
        EXPECT_EQ(walked.rows.size(), 2u);
    }
    {
        SCOPED_TRACE("file ends before a rectangle's row, wide gaps");
        OpenGrid open(numbered_grid(3000, 2), Source::file);
        GridReader reader{open.fd, buffer.data(), buffer.size(), 3000};
        EXPECT_EQ(walk(reader, Region{10, 11, 0, 3}).pass, PassResult::read_failed);
    }
    {
        SCOPED_TRACE("a buffer too small for one sample");
        OpenGrid open(grid, Source::file);
        GridReader reader{open.fd, buffer.data(), 1, 4};
        EXPECT_EQ(walk(reader, whole).pass, PassResult::read_failed);
    }
    {
        SCOPED_TRACE("pipe ends early");
        OpenGrid open(grid.substr(0, 9), Source::pipe);
        GridReader reader{open.fd, buffer.data(), buffer.size(), 4};
        EXPECT_EQ(walk(reader, whole).pass, PassResult::read_failed);
    }
    {
        SCOPED_TRACE("pipe read a second time");
        OpenGrid open(grid, Source::pipe);
        GridReader reader{open.fd, buffer.data(), buffer.size(), 4};
        EXPECT_EQ(walk(reader, whole).pass, PassResult::ok);
        EXPECT_EQ(walk(reader, whole).pass, PassResult::read_failed);
    }
    {
        SCOPED_TRACE("pipe skipped forward twice");
        OpenGrid open(grid, Source::pipe);
        GridReader reader{open.fd, buffer.data(), buffer.size(), 4};
        EXPECT_EQ(walk(reader, Region{1, 2, 0, 1}).pass, PassResult::ok);
        const Walked later = walk(reader, Region{0, 4, 2, 3});
        EXPECT_EQ(later.pass, PassResult::ok);
        EXPECT_EQ(later.rows, region_rows(grid, 4, Region{0, 4, 2, 3}));
    }
}

TEST(ScanValueRange, ReadErrorsOfARegularFile) {
    // 2 x 2 samples in a real file: once opened for writing only, so that
    // every read fails, and once cut inside the last row.
    TempDir dir;
    const std::string path = dir.file("g.dem");
    GridInfo grid;
    grid.columns = 2;
    grid.rows = 2;
    struct Row { const char* name; std::string bytes; int flags; };
    const Row rows[] = {
        {"not readable", grid_bytes({1, 2, 3, 4}), O_WRONLY | O_APPEND},
        {"ends inside the last row", grid_bytes({1, 2, 3}), O_RDONLY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(path, row.bytes);
        const int fd = ::open(path.c_str(), row.flags);
        ASSERT_GE(fd, 0);
        unsigned char buffer[64];
        GridReader reader{fd, buffer, sizeof buffer, 2};
        EXPECT_EQ(scan_value_range(reader, whole_grid(grid), grid).pass, PassResult::read_failed);
        ::close(fd);
    }
}

// The scan on several threads reads bands of rows side by side: the range,
// the counts and the first failure must be those of one pass, whatever the
// band that holds the lowest or highest sample, the no-data or the file's
// early end. Rows of 2.5 MiB make bands of one row each; 1000 columns make
// bands of 2097 rows, one of them short.
TEST(ScanValueRange, SameResultOnEveryThreadCount) {
    TempDir dir;
    const std::string path = dir.file("g.dem");
    struct Shape { const char* name; std::int32_t columns, rows; Region region; std::int64_t cut_bytes; };
    const Shape shapes[] = {
        {"wide rows, whole grid", 1310720, 5, Region{0, 1310720, 0, 5}, 0},
        {"wide rows, a window with gaps", 1310720, 5, Region{7, 900000, 1, 5}, 0},
        {"many short bands, the last short", 1000, 5000, Region{0, 1000, 0, 5000}, 0},
        {"a window of them", 1000, 5000, Region{3, 997, 10, 4999}, 0},
        {"the file ends inside a later band", 1000, 5000, Region{0, 1000, 0, 5000}, 2000 * 4000 + 7},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        GridInfo grid;
        grid.columns = shape.columns;
        grid.rows = shape.rows;
        grid.nodata = -9999;
        const std::int64_t count = std::int64_t{shape.columns} * shape.rows;
        std::string bytes(static_cast<std::size_t>(count * 2), '\0');
        for (std::int64_t i = 0; i < count; ++i) {
            const auto v = static_cast<std::int16_t>(i % 7 == 3 ? -9999 : (i * 2654435761u) % 6000 - 100);
            bytes[static_cast<std::size_t>(2 * i)] = static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
            bytes[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>(v & 0xFF);
        }
        if (shape.cut_bytes > 0) bytes.resize(static_cast<std::size_t>(shape.cut_bytes));
        write_file(path, bytes);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> buffer(grid_buffer_size);
        GridReader one{fd, buffer.data(), buffer.size(), shape.columns};
        const CensusResult expected = census_value_range(one, shape.region, grid);
        const ScanResult expected_scan = scan_value_range(one, shape.region, grid);
        for (const int threads : {2, 7}) {
            SCOPED_TRACE(threads);
            Workers workers;
            set_worker_threads(workers, threads);
            GridReader reader{fd, buffer.data(), buffer.size(), shape.columns};
            const CensusResult c = census_value_range(reader, shape.region, grid, nullptr, &workers);
            EXPECT_EQ(c.pass, expected.pass);
            EXPECT_EQ(reader.read_error, one.read_error);
            if (c.pass != PassResult::ok) continue;
            EXPECT_EQ(c.census.range.min_value, expected.census.range.min_value);
            EXPECT_EQ(c.census.range.max_value, expected.census.range.max_value);
            EXPECT_EQ(c.census.valid_samples, expected.census.valid_samples);
            EXPECT_EQ(c.census.nodata_samples, expected.census.nodata_samples);
            const ScanResult s = scan_value_range(reader, shape.region, grid, nullptr, &workers);
            EXPECT_EQ(s.pass, expected_scan.pass);
            EXPECT_EQ(s.range.min_value, expected_scan.range.min_value);
            EXPECT_EQ(s.range.max_value, expected_scan.range.max_value);
        }
        if (shape.cut_bytes > 0) {
            EXPECT_EQ(expected.pass, PassResult::read_failed);
        }
        ::close(fd);
    }
}

// A sink that keeps every write it was given.
struct Recorder {
    std::vector<std::string> writes;
    int fail_at = -1;   // the write that fails, counted from 0
};

ByteSink recording_sink(Recorder& recorder, unsigned char* block, std::size_t block_size) {
    ByteSink sink;
    sink.context = &recorder;
    sink.write = [](void* context, const unsigned char* data, std::size_t size) {
        auto& r = *static_cast<Recorder*>(context);
        r.writes.emplace_back(reinterpret_cast<const char*>(data), size);
        return static_cast<int>(r.writes.size()) - 1 != r.fail_at;
    };
    sink.block = block;
    sink.block_size = block_size;
    return sink;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

TEST(ByteSink, HandsOnWholeBlocksThenTheRest) {
    // 18 bytes by sink_write, then 40 bytes in commits that run past the
    // block's end by up to 2 bytes, as the conversion's do.
    std::string fed;
    for (int i = 0; i < 58; ++i) fed += static_cast<char>('A' + i % 26);
    for (const std::size_t block_size : {1u, 2u, 5u, 18u, 29u, 58u, 1000u}) {
        SCOPED_TRACE(block_size);
        std::vector<unsigned char> block(block_size + block_slack);
        Recorder recorder;
        ByteSink sink = recording_sink(recorder, block.data(), block_size);
        EXPECT_TRUE(sink_write(sink, reinterpret_cast<const unsigned char*>(fed.data()), 18));
        std::size_t at = 18;
        while (at < fed.size()) {
            const std::size_t n = std::min(sink_room(sink) + 2, fed.size() - at);
            std::memcpy(sink_space(sink), fed.data() + at, n);
            EXPECT_TRUE(sink_commit(sink, n));
            at += n;
        }
        EXPECT_TRUE(sink_finish(sink));
        EXPECT_EQ(joined(recorder.writes), fed);
        for (std::size_t i = 0; i + 1 < recorder.writes.size(); ++i)
            EXPECT_EQ(recorder.writes[i].size(), block_size) << "write " << i;
        ASSERT_FALSE(recorder.writes.empty());
        EXPECT_EQ(recorder.writes.back().size(), fed.size() % block_size == 0 ? block_size : fed.size() % block_size);
    }
}

TEST(ByteSink, StopsWritingAfterTheFirstFailure) {
    unsigned char block[4 + block_slack];
    Recorder recorder;
    recorder.fail_at = 1;
    ByteSink sink = recording_sink(recorder, block, 4);
    const unsigned char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_FALSE(sink_write(sink, data, 10));
    EXPECT_FALSE(sink_finish(sink));
    EXPECT_TRUE(sink.failed);
    EXPECT_EQ(recorder.writes.size(), 2u);  // nothing is tried after the failed one
}

TEST(ByteSink, FileSinkWritesEveryByte) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string fed;
    for (int i = 0; i < 3 * 65536 + 7; ++i) fed += static_cast<char>(i * 7 + i / 256);
    std::vector<unsigned char> block(65536 + block_slack);
    ByteSink sink = fd_sink(fd, block.data(), 65536);
    EXPECT_TRUE(sink_write(sink, reinterpret_cast<const unsigned char*>(fed.data()), fed.size()));
    EXPECT_TRUE(sink_finish(sink));
    ::close(fd);
    EXPECT_EQ(testing_support::read_file(path), fed);
}

TEST(ByteSink, FileSinkReportsAFullDevice) {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) SKIP_OR_FAIL("no /dev/full here");
    unsigned char block[8 + block_slack];
    ByteSink sink = fd_sink(fd, block, 8);
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(sink_write(sink, data, 5));  // still in the block
    EXPECT_FALSE(sink_finish(sink));
    ::close(fd);
}

TEST(ConvertRegion, SameBytesWhateverTheBlockSize) {
    GridInfo grid;
    grid.columns = 4;
    grid.rows = 3;
    const std::string bytes = grid_bytes({0x0101, 0x0102, 0x0103, 0x0104,
                                          0x0201, 0x0202, 0x0203, 0x0204,
                                          0x0301, 0x0302, 0x0303, 0x0304});
    const Region region{1, 3, 1, 3};  // columns 2..3, rows 2..3
    struct Row { ImageFormatId format; std::string bytes; };
    const Row rows[] = {
        {ImageFormatId::tga, testing_support::tga_header(2, 2) + hex("00 02 02 00 03 02  00 02 03 00 03 03")},
        {ImageFormatId::r16, hex("02 02 03 02  02 03 03 03")},
        {ImageFormatId::r16be, hex("02 02 02 03  03 02 03 03")},
    };
    for (const Row& row : rows) {
        for (const std::size_t block_size : {1u, 2u, 3u, 4u, 5u, 7u, 11u, 1000u}) {
            SCOPED_TRACE(std::string(image_format(row.format).word) + " " + std::to_string(block_size));
            OpenGrid open(bytes, Source::file);
            unsigned char buffer[6];  // every row comes in two pieces
            GridReader reader{open.fd, buffer, sizeof buffer, 4};
            std::vector<unsigned char> block(block_size + block_slack);
            Recorder recorder;
            ByteSink sink = recording_sink(recorder, block.data(), block_size);
            ImageEncoder encoder;
            EXPECT_TRUE(encoder_begin(encoder, image_format(row.format), sink, 2, 2));
            EXPECT_EQ(convert_region(reader, encoder, region, grid, ScaleSettings{}).pass, PassResult::ok);
            EXPECT_TRUE(encoder_finish(encoder));
            EXPECT_TRUE(sink_finish(sink));
            EXPECT_EQ(joined(recorder.writes), row.bytes);
            EXPECT_EQ(image_file_size(image_format(row.format), 2, 2), row.bytes.size());
            for (std::size_t i = 0; i + 1 < recorder.writes.size(); ++i)
                EXPECT_EQ(recorder.writes[i].size(), block_size) << "write " << i;
        }
    }
}

// The room a PNG is given beside the spill must hold it even when nothing
// compresses: noise in every bit of every level, whole rows of it.
TEST(ImageFileSize, AtMostHoldsAPngOfNoise) {
    struct Row { const char* name; std::uint16_t width, height; };
    const Row rows[] = {{"one pixel", 1, 1}, {"a few rows", 700, 90}, {"the widest row", 65535, 2}};
    std::uint32_t state = 0x9E3779B9u;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned char> block(256 * 1024 + block_slack);
        Recorder recorder;
        ByteSink sink = recording_sink(recorder, block.data(), 256 * 1024);
        ImageEncoder encoder;
        const ImageFormat& png = image_format(ImageFormatId::png);
        ASSERT_TRUE(encoder_begin(encoder, png, sink, row.width, row.height));
        std::vector<std::uint16_t> levels(row.width);
        for (int y = 0; y < row.height; ++y) {
            for (std::uint16_t& level : levels) {
                state ^= state << 13, state ^= state >> 17, state ^= state << 5;
                level = static_cast<std::uint16_t>(state >> 8);
            }
            ASSERT_TRUE(encoder_put_levels(encoder, levels.data(), row.width));
        }
        ASSERT_TRUE(encoder_finish(encoder));
        ASSERT_TRUE(sink_finish(sink));
        const std::uint64_t size = joined(recorder.writes).size();
        const std::uint64_t pixels = std::uint64_t{2} * row.width * row.height;
        EXPECT_GT(size, pixels);  // noise indeed: deflate took nothing off
        EXPECT_LE(size, image_file_size_at_most(png, row.width, row.height));
    }
}

// The encoder's ring of bands on a pool of workers, as the image stage and
// a tile set set it: whatever the threads and the bands in flight (one, as
// each tile of a set has; a few; more than the image has), the bytes of the
// run without a pool. A sink that fails with bands in flight fails the
// image, and the encoder waits for them before it goes.
TEST(PngBands, SameBytesWhateverTheRingAndAFailedWriteStopsThem) {
    const std::uint16_t width = 700, height = 1000;  // 187 rows to a band: 6 bands, the last of 65
    auto encode = [&](Workers* workers, int in_flight, int fail_at, bool& ok) {
        std::vector<unsigned char> block(64 * 1024 + block_slack);
        Recorder recorder;
        recorder.fail_at = fail_at;
        ByteSink sink = recording_sink(recorder, block.data(), 64 * 1024);
        ImageEncoder encoder;
        encoder.workers = workers;
        encoder.bands_in_flight = in_flight;
        ok = encoder_begin(encoder, image_format(ImageFormatId::png), sink, width, height);
        std::vector<std::uint16_t> levels(width);
        std::uint32_t state = 0x9E3779B9u;
        for (int y = 0; ok && y < height; ++y) {
            // 12 bits of noise on a slope: deflate takes a quarter off, so
            // the image is many writes long.
            for (std::uint16_t& level : levels) {
                state ^= state << 13, state ^= state >> 17, state ^= state << 5;
                level = static_cast<std::uint16_t>((state >> 20) + 16 * y);
            }
            ok = encoder_put_levels(encoder, levels.data(), width);
        }
        ok = ok && encoder_finish(encoder);
        ok = sink_finish(sink) && ok;
        return joined(recorder.writes);
    };
    bool ok = false;
    const std::string inline_bytes = encode(nullptr, 1, -1, ok);
    ASSERT_TRUE(ok);
    ASSERT_GT(inline_bytes.size(), 8u * 64 * 1024);
    struct Row { int threads, in_flight; };
    const Row rows[] = {{1, 1}, {3, 1}, {3, 2}, {3, 6}, {8, 64}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.threads) + " threads, " + std::to_string(row.in_flight) + " in flight");
        Workers pool;
        set_worker_threads(pool, row.threads);
        EXPECT_TRUE(encode(&pool, row.in_flight, -1, ok) == inline_bytes);
        EXPECT_TRUE(ok);
        encode(&pool, row.in_flight, 3, ok);
        EXPECT_FALSE(ok);
    }
}

TEST(ConvertRegion, StopsAtTheFirstFailedWrite) {
    GridInfo grid;
    grid.columns = 1;
    grid.rows = 3;
    OpenGrid open(grid_bytes({1, 2, 3}), Source::file);
    unsigned char buffer[2];
    GridReader reader{open.fd, buffer, sizeof buffer, 1};
    unsigned char block[3 + block_slack];
    Recorder recorder;
    recorder.fail_at = 0;
    ByteSink sink = recording_sink(recorder, block, 3);  // one pixel fills it
    ImageEncoder encoder;
    encoder.format = &image_format(ImageFormatId::tga);
    encoder.sink = &sink;
    encoder.width = 1;
    encoder.height = 3;
    EXPECT_EQ(convert_region(reader, encoder, whole_grid(grid), grid, ScaleSettings{}).pass, PassResult::sink_failed);
    EXPECT_EQ(recorder.writes.size(), 1u);
    EXPECT_TRUE(sink.failed);
}

// The space must really be reserved where the file system can (ext4 and
// tmpfs both can): a reservation that never happens would otherwise go
// unnoticed, since a refused one changes nothing else.
TEST(ReserveFileSpace, ReservedOnExt4AndTmpfsAndTheLengthStays) {
    TempDir dir;
    std::vector<std::string> folders = {dir.path};
    const std::string mount_point = dir.file("tmpfs");
    ::mkdir(mount_point.c_str(), 0755);
    const bool mounted = ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") == 0;
    if (mounted) folders.push_back(mount_point);
    int checked = 0;
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        struct statfs fs;
        ASSERT_EQ(::statfs(folder.c_str(), &fs), 0);
        constexpr long ext4 = 0xEF53, tmpfs = 0x01021994;
        if (fs.f_type != ext4 && fs.f_type != tmpfs) continue;  // may or may not reserve
        const std::string path = folder + "/image.tga";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(reserve_file_space(fd, 1 << 20));
        struct stat info;
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_EQ(info.st_size, 0);                    // a run that stops leaves what it wrote
        EXPECT_GE(info.st_blocks * 512LL, 1LL << 20);  // and the space is there
        ::close(fd);
        ::unlink(path.c_str());
        ++checked;
    }
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
    ::rmdir(mount_point.c_str());
    if (checked == 0) SKIP_OR_FAIL("neither an ext4 nor a tmpfs folder here");
}

TEST(ReserveFileSpace, RegularFilesOnly) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_FALSE(reserve_file_space(ends[1], 1 << 20));
    ::close(ends[0]);
    ::close(ends[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    EXPECT_FALSE(reserve_file_space(null, 1 << 20));
    ::close(null);
}

}  // namespace
