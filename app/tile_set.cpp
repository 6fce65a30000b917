#include "app/tile_set.h"

#include <algorithm>
#include <new>

namespace {

// A row of tiles shares this much memory for its write blocks: tiles as wide
// as the largest block get a whole one, and in a long row each tile's block
// shrinks, down to a few pages.
constexpr std::size_t tile_row_memory = 64 * 1024 * 1024;
constexpr std::size_t min_tile_block = 16 * 1024;

std::int64_t tiles_along(std::int64_t pixels, std::int32_t size) {
    const std::int64_t step = std::int64_t{size} - 1;
    if (pixels <= 1) return 1;
    return (pixels - 1 + step - 1) / step;
}

std::uint64_t tga_tile_size(std::int32_t size) {
    return tga_header_size + 3 * static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(size);
}

// Opens the tiles of row `row` and writes their headers.
bool open_tile_row(TileSet& set, std::int64_t row) {
    const TileLayout& layout = set.layout;
    const auto size = static_cast<std::uint16_t>(layout.size);
    for (std::int64_t x = 0; x < layout.across; ++x) {
        const std::int64_t index = row * layout.across + x;
        ImageOutput& image = *set.outputs[static_cast<std::size_t>(index)];
        if (!open_image_output(set.names[static_cast<std::size_t>(index)].c_str(), image)) {
            set.failure = TileFailure::open;
            set.failed_tile = index;
            return false;
        }
        reserve_file_space(image.fd, tga_tile_size(layout.size));  // where refused, the writes allocate
        unsigned char* block = set.blocks.get() + static_cast<std::size_t>(x) * (set.block_size + block_slack);
        set.sinks[static_cast<std::size_t>(x)] = fd_sink(image.fd, block, set.block_size);
        write_tga_header(set.sinks[static_cast<std::size_t>(x)], size, size);
    }
    set.tile_row = row;
    set.rows_in_tile = 0;
    return true;
}

// The last bytes of each tile of the open row out, and the tiles closed to
// wait for the commit.
bool close_tile_row(TileSet& set) {
    for (std::int64_t x = 0; x < set.layout.across; ++x) {
        const std::int64_t index = set.tile_row * set.layout.across + x;
        ByteSink& sink = set.sinks[static_cast<std::size_t>(x)];
        const bool written = sink_finish(sink);
        if (!written || !park_image_output(*set.outputs[static_cast<std::size_t>(index)])) {
            set.failure = TileFailure::write;
            set.failed_tile = index;
            return false;
        }
    }
    return true;
}

// One row of the image (null: a row of padding) into every tile of the
// open row.
bool write_tile_row(TileSet& set, const std::uint16_t* levels) {
    const TileLayout& layout = set.layout;
    const std::int64_t step = std::int64_t{layout.size} - 1;
    for (std::int64_t x = 0; x < layout.across; ++x) {
        ByteSink& sink = set.sinks[static_cast<std::size_t>(x)];
        const std::int64_t first = x * step;
        const std::int64_t inside = levels ? std::min<std::int64_t>(layout.size, layout.image_width - first) : 0;
        bool ok = inside <= 0 || put_levels_tga(sink, levels + first, inside);
        if (ok && inside < layout.size) ok = put_levels_tga(sink, set.padding.get(), layout.size - inside);
        if (!ok) {
            set.failure = TileFailure::write;
            set.failed_tile = set.tile_row * layout.across + x;
            return false;
        }
    }
    ++set.rows_in_tile;
    return true;
}

}  // namespace

TileLayout make_tile_layout(std::int64_t image_width, std::int64_t image_height, std::int32_t size) {
    TileLayout layout;
    layout.image_width = image_width;
    layout.image_height = image_height;
    layout.size = size;
    layout.across = tiles_along(image_width, size);
    layout.down = tiles_along(image_height, size);
    return layout;
}

bool tiles_fill(std::int64_t pixels, std::int32_t size) {
    return pixels >= 2 && (pixels - 1) % (std::int64_t{size} - 1) == 0;
}

std::int64_t filling_size(std::int64_t pixels, std::int32_t size) {
    const std::int64_t step = std::int64_t{size} - 1;
    const std::int64_t fill = tiles_along(pixels, size) * step + 1;
    return fill <= 65535 ? fill : 65534 / step * step + 1;
}

std::string tile_name(const std::string& image_name, std::int64_t x, std::int64_t y) {
    const std::size_t slash = image_name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = image_name.rfind('.');
    if (dot == std::string::npos || dot <= base) dot = image_name.size();
    return image_name.substr(0, dot) + "_x" + std::to_string(x) + "_y" + std::to_string(y) + image_name.substr(dot);
}

bool put_levels_tga(ByteSink& sink, const std::uint16_t* levels, std::int64_t count) {
    while (count > 0) {
        const auto fit = static_cast<std::int64_t>((sink_room(sink) + 2) / 3);
        const std::int64_t n = count < fit ? count : fit;
        unsigned char* p = sink_space(sink);
        for (std::int64_t i = 0; i < n; ++i) {
            p[3 * i] = 0;
            p[3 * i + 1] = static_cast<unsigned char>(levels[i] & 0xFF);
            p[3 * i + 2] = static_cast<unsigned char>(levels[i] >> 8);
        }
        if (!sink_commit(sink, static_cast<std::size_t>(n) * 3)) return false;
        levels += n;
        count -= n;
    }
    return true;
}

bool open_tile_set(TileSet& set, const TileLayout& layout, const std::string& image_name) {
    set.layout = layout;
    const std::int64_t count = layout.across * layout.down;
    set.names.clear();
    set.outputs.clear();
    set.names.reserve(static_cast<std::size_t>(count));
    set.outputs.reserve(static_cast<std::size_t>(count));
    for (std::int64_t y = 0; y < layout.down; ++y) {
        for (std::int64_t x = 0; x < layout.across; ++x) {
            set.names.push_back(tile_name(image_name, x, y));
            set.outputs.push_back(std::make_unique<ImageOutput>());
        }
    }
    set.block_size = std::clamp(tile_row_memory / static_cast<std::size_t>(layout.across), min_tile_block,
                                image_block_size);
    const std::size_t block_bytes = (set.block_size + block_slack) * static_cast<std::size_t>(layout.across);
    set.blocks.reset(new (std::nothrow) unsigned char[block_bytes]);
    set.padding.reset(new (std::nothrow) std::uint16_t[static_cast<std::size_t>(layout.size)]());
    set.sinks.assign(static_cast<std::size_t>(layout.across), ByteSink{});
    if (!set.blocks || !set.padding) {
        set.failure = TileFailure::open;
        set.failed_tile = 0;
        return false;
    }
    return open_tile_row(set, 0);
}

bool put_tile_set_row(TileSet& set, const std::uint16_t* levels, std::int64_t count) {
    if (count != set.layout.image_width || set.tile_row >= set.layout.down) return false;
    if (!write_tile_row(set, levels)) return false;
    if (set.rows_in_tile < set.layout.size) return true;
    // The row just written is also the first row of the next row of tiles.
    if (!close_tile_row(set)) return false;
    if (set.tile_row + 1 == set.layout.down) {
        set.tile_row = set.layout.down;
        return true;
    }
    return open_tile_row(set, set.tile_row + 1) && write_tile_row(set, levels);
}

bool finish_tile_set(TileSet& set) {
    if (set.tile_row < set.layout.down) {
        while (set.rows_in_tile < set.layout.size) {
            if (!write_tile_row(set, nullptr)) return false;
        }
        if (!close_tile_row(set)) return false;
    }
    std::vector<ImageOutput*> all;
    all.reserve(set.outputs.size());
    for (const auto& output : set.outputs) all.push_back(output.get());
    if (!commit_image_outputs(all.data(), all.size())) {
        set.failure = TileFailure::write;
        set.failed_tile = 0;
        return false;
    }
    return true;
}

void discard_tile_set(TileSet& set) {
    for (const auto& output : set.outputs) discard_image_output(*output);
}
