#include "raster/formats/png_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <zlib.h>

static_assert(Z_DEFAULT_STRATEGY == 0, "PngSettings' default strategy is zlib's default");

namespace {

// IDAT chunks of this many bytes: few chunk headers and checksums, and whole
// blocks for the sink.
constexpr std::size_t idat_size = 256 * 1024;
// Deflate looks back 32 KiB: a band primed with the last 32 KiB of the one
// above finds every match a single stream would have.
constexpr std::size_t window_size = 32 * 1024;

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The zlib stream's header: deflate with a 32 KiB window, level 1 ("fastest"
// in its level bits), no preset dictionary; 0x7801 is a multiple of 31.
constexpr unsigned char zlib_header[2] = {0x78, 0x01};

constexpr unsigned char filter_none = 0;
constexpr unsigned char filter_up = 2;

void put_32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// One band in its slot of the ring. The thread that feeds the rows fills
// `filtered` and `dictionary` and reads the result once the task is done;
// the task in between owns all of it.
struct PngBand {
    WorkerTask task;
    z_stream z{};
    bool z_ready = false;
    int strategy = 0;
    std::unique_ptr<unsigned char[]> filtered;  // filter byte and row, row after row
    std::size_t filtered_size = 0;
    std::unique_ptr<unsigned char[]> dictionary;  // window_size bytes
    std::size_t dictionary_size = 0;
    std::unique_ptr<unsigned char[]> out;
    std::size_t out_capacity = 0;
    std::size_t out_size = 0;
    std::uint32_t adler = 1;
    bool last = false;
    bool in_flight = false;
    bool failed = false;

    PngBand() = default;
    PngBand(const PngBand&) = delete;
    PngBand& operator=(const PngBand&) = delete;
    ~PngBand() {
        if (z_ready) deflateEnd(&z);
    }
};

// Room for `more` output bytes past out_size; false when out of memory.
bool grow_output(PngBand& band, std::size_t more) {
    const std::size_t capacity = band.out_capacity + std::max(more, band.out_capacity / 2);
    std::unique_ptr<unsigned char[]> bigger(new (std::nothrow) unsigned char[capacity]);
    if (!bigger) return false;
    std::memcpy(bigger.get(), band.out.get(), band.out_size);
    band.out = std::move(bigger);
    band.out_capacity = capacity;
    return true;
}

// The task: the band's checksum and its deflate, ended by a sync flush
// (the last band by the stream's end).
void deflate_band(void* context) {
    PngBand& band = *static_cast<PngBand*>(context);
    band.failed = true;
    band.out_size = 0;
    band.adler = static_cast<std::uint32_t>(adler32(1, band.filtered.get(), static_cast<uInt>(band.filtered_size)));
    z_stream& z = band.z;
    if (deflateReset(&z) != Z_OK) return;
    if (band.dictionary_size > 0 &&
        deflateSetDictionary(&z, band.dictionary.get(), static_cast<uInt>(band.dictionary_size)) != Z_OK)
        return;
    z.next_in = band.filtered.get();
    z.avail_in = static_cast<uInt>(band.filtered_size);
    const int flush = band.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        if (band.out_size == band.out_capacity && !grow_output(band, 64 * 1024)) return;
        z.next_out = band.out.get() + band.out_size;
        z.avail_out = static_cast<uInt>(band.out_capacity - band.out_size);
        const int result = deflate(&z, flush);
        band.out_size = band.out_capacity - z.avail_out;
        if (result == Z_STREAM_ERROR) return;
        // A sync flush is complete when it leaves room in the output; the
        // stream's end, when deflate says so.
        if (band.last ? result == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) break;
        if (result == Z_BUF_ERROR && z.avail_out > 0) return;  // no progress possible
    }
    band.failed = false;
}

}  // namespace

struct PngEncoder {
    ByteSink* sink = nullptr;
    Workers* workers = nullptr;
    PngSettings settings;
    std::uint32_t height = 0;
    std::size_t row_bytes = 0;
    std::int64_t band_rows = 1;
    std::int64_t bands = 1;
    std::int64_t rows_in = 0;
    std::int64_t bands_written = 0;
    // The ring: band b in slot b % slot_count.
    std::unique_ptr<std::unique_ptr<PngBand>[]> slots;
    std::int64_t slot_count = 1;
    // The row being filled and the one above it, as they are.
    std::unique_ptr<unsigned char[]> row;
    std::unique_ptr<unsigned char[]> above;
    // The IDAT chunk being gathered.
    std::unique_ptr<unsigned char[]> chunk;
    std::size_t chunk_filled = 0;
    std::uint32_t adler = 1;
    bool failed = false;
};

namespace {

bool write_chunk(PngEncoder& png, const char* type, const unsigned char* data, std::size_t size,
                 const unsigned char* more = nullptr, std::size_t more_size = 0) {
    unsigned char head[8];
    put_32(head, static_cast<std::uint32_t>(size + more_size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    if (more_size > 0) crc = crc32(crc, more, static_cast<uInt>(more_size));
    unsigned char tail[4];
    put_32(tail, static_cast<std::uint32_t>(crc));
    sink_write(*png.sink, head, sizeof head);
    if (size > 0) sink_write(*png.sink, data, size);
    if (more_size > 0) sink_write(*png.sink, more, more_size);
    return sink_write(*png.sink, tail, sizeof tail);
}

// Bytes of the zlib stream, into IDAT chunks of idat_size.
bool put_stream(PngEncoder& png, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const std::size_t n = std::min(size, idat_size - png.chunk_filled);
        std::memcpy(png.chunk.get() + png.chunk_filled, data, n);
        png.chunk_filled += n;
        data += n;
        size -= n;
        if (png.chunk_filled == idat_size) {
            png.chunk_filled = 0;
            if (!write_chunk(png, "IDAT", png.chunk.get(), idat_size)) return false;
        }
    }
    return !png.sink->failed;
}

// The oldest band in flight, once done, out into the stream.
bool write_band(PngEncoder& png, PngBand& band) {
    if (png.workers) wait_task(*png.workers, band.task);
    band.in_flight = false;
    ++png.bands_written;
    if (band.failed) return false;
    png.adler = static_cast<std::uint32_t>(
        adler32_combine(png.adler, band.adler, static_cast<z_off_t>(band.filtered_size)));
    return put_stream(png, band.out.get(), band.out_size);
}

void wait_in_flight(PngEncoder& png) {
    for (std::int64_t i = 0; i < png.slot_count; ++i) {
        PngBand* band = png.slots[static_cast<std::size_t>(i)].get();
        if (band && band->in_flight) {
            if (png.workers) wait_task(*png.workers, band->task);
            band->in_flight = false;
        }
    }
}

// The slot of band `b`, free and ready for its rows: made on first use, or
// its earlier band written out; its dictionary is the tail of band b - 1.
PngBand* start_band(PngEncoder& png, std::int64_t b) {
    std::unique_ptr<PngBand>& slot = png.slots[static_cast<std::size_t>(b % png.slot_count)];
    if (!slot) {
        std::unique_ptr<PngBand> band(new (std::nothrow) PngBand);
        if (!band) return nullptr;
        const std::int64_t rows = std::min<std::int64_t>(png.band_rows, png.height);
        const std::size_t capacity = static_cast<std::size_t>(rows) * (png.row_bytes + 1);
        band->filtered.reset(new (std::nothrow) unsigned char[capacity]);
        if (png.bands > 1) band->dictionary.reset(new (std::nothrow) unsigned char[window_size]);
        if (!band->filtered || (png.bands > 1 && !band->dictionary)) return nullptr;
        if (deflateInit2(&band->z, 1, Z_DEFLATED, -15, png.settings.mem_level, png.settings.strategy) != Z_OK)
            return nullptr;
        band->z_ready = true;
        band->out_capacity = deflateBound(&band->z, static_cast<uLong>(capacity)) + 64;
        band->out.reset(new (std::nothrow) unsigned char[band->out_capacity]);
        if (!band->out) return nullptr;
        band->task.run = deflate_band;
        band->task.context = band.get();
        slot = std::move(band);
    } else if (slot->in_flight && !write_band(png, *slot)) {
        return nullptr;
    }
    PngBand& band = *slot;
    band.dictionary_size = 0;
    if (b > 0) {
        // The band above may still be deflating: it only reads its bytes,
        // as this copy does.
        const PngBand& above = *png.slots[static_cast<std::size_t>((b - 1) % png.slot_count)];
        band.dictionary_size = std::min(window_size, above.filtered_size);
        std::memcpy(band.dictionary.get(), above.filtered.get() + above.filtered_size - band.dictionary_size,
                    band.dictionary_size);
    }
    band.filtered_size = 0;
    return &band;
}

}  // namespace

std::int64_t png_band_rows(std::uint32_t width, std::size_t band_bytes) {
    const std::size_t row = 1 + 2 * static_cast<std::size_t>(width);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(band_bytes / row));
}

PngEncoder* png_encoder_begin(ByteSink& sink, std::uint32_t width, std::uint32_t height, Workers* workers,
                              int bands_in_flight, const PngSettings& settings) {
    std::unique_ptr<PngEncoder> png(new (std::nothrow) PngEncoder);
    if (!png) return nullptr;
    png->sink = &sink;
    png->workers = workers;
    png->settings = settings;
    png->height = height;
    png->row_bytes = 2 * static_cast<std::size_t>(width);
    png->band_rows = png_band_rows(width, settings.band_bytes);
    png->bands = (static_cast<std::int64_t>(height) + png->band_rows - 1) / png->band_rows;
    // More slots than bands would never be used; one band needs no thread.
    png->slot_count = std::max<std::int64_t>(1, std::min<std::int64_t>(bands_in_flight, png->bands));
    if (png->bands <= 1) png->workers = nullptr;
    png->slots.reset(new (std::nothrow) std::unique_ptr<PngBand>[static_cast<std::size_t>(png->slot_count)]);
    png->row.reset(new (std::nothrow) unsigned char[png->row_bytes]);
    png->above.reset(new (std::nothrow) unsigned char[png->row_bytes]);
    png->chunk.reset(new (std::nothrow) unsigned char[idat_size]);
    if (!png->slots || !png->row || !png->above || !png->chunk) return nullptr;

    unsigned char header[13];
    put_32(header, width);
    put_32(header + 4, height);
    header[8] = 16;  // bits per sample
    header[9] = 0;   // grayscale
    header[10] = 0;  // deflate
    header[11] = 0;  // the five filters
    header[12] = 0;  // not interlaced
    sink_write(sink, png_signature, sizeof png_signature);
    write_chunk(*png, "IHDR", header, sizeof header);
    put_stream(*png, zlib_header, sizeof zlib_header);
    return png.release();
}

unsigned char* png_encoder_row_space(PngEncoder* png) { return png->row.get(); }

bool png_encoder_row(PngEncoder* png) {
    if (png->failed || png->rows_in >= png->height) {
        png->failed = true;
        return false;
    }
    const std::int64_t b = png->rows_in / png->band_rows;
    PngBand* band = png->slots[static_cast<std::size_t>(b % png->slot_count)].get();
    if (png->rows_in % png->band_rows == 0) band = start_band(*png, b);
    if (!band) {
        png->failed = true;
        return false;
    }
    // The Up filter; the image's first row has nothing above it, and None
    // says as much.
    const std::size_t n = png->row_bytes;
    unsigned char* out = band->filtered.get() + band->filtered_size;
    const unsigned char* row = png->row.get();
    if (png->rows_in == 0) {
        out[0] = filter_none;
        std::memcpy(out + 1, row, n);
    } else {
        out[0] = filter_up;
        const unsigned char* above = png->above.get();
        for (std::size_t i = 0; i < n; ++i) out[1 + i] = static_cast<unsigned char>(row[i] - above[i]);
    }
    band->filtered_size += n + 1;
    png->row.swap(png->above);
    ++png->rows_in;
    if (png->rows_in % png->band_rows == 0 || png->rows_in == png->height) {
        band->last = png->rows_in == png->height;
        band->in_flight = true;
        if (png->workers)
            submit_task(*png->workers, band->task);
        else
            deflate_band(band);
    }
    if (png->sink->failed) png->failed = true;
    return !png->failed;
}

bool png_encoder_finish(PngEncoder* png, const char* keyword, const char* text) {
    if (png->failed || png->rows_in != png->height) {
        png->failed = true;
        return false;
    }
    // The bands still in flight, oldest first.
    for (std::int64_t b = png->bands_written; b < png->bands; ++b) {
        PngBand& band = *png->slots[static_cast<std::size_t>(b % png->slot_count)];
        if (!write_band(*png, band)) {
            png->failed = true;
            return false;
        }
    }
    unsigned char adler[4];
    put_32(adler, png->adler);
    put_stream(*png, adler, sizeof adler);
    if (png->chunk_filled > 0) write_chunk(*png, "IDAT", png->chunk.get(), png->chunk_filled);
    png->chunk_filled = 0;
    if (text) {
        // The keyword, a NUL, the text: tEXt's layout.
        const std::size_t k = std::strlen(keyword) + 1;
        write_chunk(*png, "tEXt", reinterpret_cast<const unsigned char*>(keyword), k,
                    reinterpret_cast<const unsigned char*>(text), std::strlen(text));
    }
    write_chunk(*png, "IEND", nullptr, 0);
    if (png->sink->failed) png->failed = true;
    return !png->failed;
}

void png_encoder_free(PngEncoder* png) {
    if (!png) return;
    wait_in_flight(*png);
    delete png;
}
