#include "raster/tga_writer.h"

namespace {

bool write_to_file(void* context, const unsigned char* data, std::size_t size) {
    return std::fwrite(data, 1, size, static_cast<std::FILE*>(context)) == size;
}

}  // namespace

ByteSink file_sink(std::FILE* file) {
    ByteSink sink;
    sink.write = write_to_file;
    sink.context = file;
    return sink;
}

void make_tga_header(std::uint16_t width, std::uint16_t height, unsigned char header[tga_header_size]) {
    for (std::size_t i = 0; i < tga_header_size; ++i) header[i] = 0;
    header[2] = 2;  // uncompressed true-colour
    header[12] = static_cast<unsigned char>(width & 0xFF);
    header[13] = static_cast<unsigned char>(width >> 8);
    header[14] = static_cast<unsigned char>(height & 0xFF);
    header[15] = static_cast<unsigned char>(height >> 8);
    header[16] = 24;  // bits per pixel
    header[17] = 32;  // top-left origin, no attribute bits
}

bool write_tga_header(ByteSink& sink, std::uint16_t width, std::uint16_t height) {
    unsigned char header[tga_header_size];
    make_tga_header(width, height, header);
    return sink_write(sink, header, tga_header_size);
}

PixelRule make_pixel_rule(const GridInfo& grid, const ScaleSettings& settings) {
    PixelRule rule;
    rule.minus = static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings.min_value));
    rule.times = static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings.coefficient));
    rule.plus = static_cast<std::uint16_t>(level_offset(settings));
    rule.has_nodata = grid.nodata >= -32768 && grid.nodata <= 32767;
    rule.nodata_bits = static_cast<std::uint16_t>(static_cast<std::uint32_t>(grid.nodata));
    return rule;
}

PassResult convert_region(GridReader& reader, ByteSink& sink, const Region& region, const GridInfo& grid,
                          const ScaleSettings& settings, unsigned char* pixel_row, const PassProgress* progress) {
    const PixelRule rule = make_pixel_rule(grid, settings);
    return for_each_region_row(
        reader, region,
        [&](const unsigned char* bytes, std::int64_t width) {
            convert_row(bytes, width, rule, pixel_row);
            return sink_write(sink, pixel_row, static_cast<std::size_t>(width) * 3);
        },
        progress);
}
