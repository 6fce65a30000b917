// Where a grid lies: the affine georeference of its cells, and the window of
// -g in the grid's own coordinates turned into cells.
//
// Offers:
// - Georeference: the position of the top-left corner of cell (0, 0), the
//   step from one column and from one row to the next (a north-up grid has a
//   negative row step) and the coordinate system's WKT where one is known;
// - georeference_from_cell_centre: the record from a raw header's ULXMAP,
//   ULYMAP (the centre of the top-left cell), XDIM and YDIM;
// - region_georeference: the georeference of a region's image (its west and
//   north edges, the same cells), for what is written beside the image;
// - GeoWindow / window_cells: a window WEST SOUTH EAST NORTH as the cells it
//   selects, rounded to cells the way GDAL's translator rounds a projected
//   window for nearest-neighbour sampling, and whether that rectangle lies
//   inside the grid, reaches outside it, or misses it.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "common/records.h"

struct Georeference {
    bool known = false;
    double origin_x = 0;  // the left edge of column 0
    double origin_y = 0;  // the top edge of row 0
    double column_step = 0;
    double row_step = 0;  // negative for a grid whose first row is its north
    std::string wkt;      // empty when the coordinate system is not known
};

inline Georeference georeference_from_cell_centre(double ulx, double uly, double xdim, double ydim) {
    Georeference g;
    g.known = xdim > 0 && ydim > 0 && std::isfinite(ulx) && std::isfinite(uly);
    g.origin_x = ulx - xdim / 2;
    g.origin_y = uly + ydim / 2;
    g.column_step = xdim;
    g.row_step = -ydim;
    return g;
}

// The image of `region` starts at its first column and row, which may lie
// outside the grid; the cells keep their size and the WKT stays.
inline Georeference region_georeference(const Georeference& g, const Region& region) {
    Georeference r = g;
    r.origin_x = g.origin_x + region.first_column * g.column_step;
    r.origin_y = g.origin_y + region.first_row * g.row_step;
    return r;
}

struct GeoWindow {
    double west = 0, south = 0, east = 0, north = 0;
};

enum class WindowFit {
    inside,          // every selected cell is a cell of the grid
    partly_outside,  // some are; the others lie beyond the grid's edges
    outside,         // none is
    empty,           // the window rounds to no cell at all
    too_large,       // more than 65535 cells across or down
};

// The cells of `window`: the region's first column and row may be negative
// and its ends may lie past the grid's, when the fit is partly_outside.
// Column offset (west - origin_x) / column_step and row offset
// (north - origin_y) / row_step are rounded down after adding 0.001; the
// numbers of columns (east - west) / column_step and of rows
// (south - north) / row_step are rounded to the nearest whole number.
// `across` and `down`, when given, receive the numbers of columns and rows.
inline WindowFit window_cells(const Georeference& g, const GeoWindow& window, std::int32_t columns,
                              std::int32_t rows, Region& region, double* across = nullptr,
                              double* down = nullptr) {
    const double x = std::floor((window.west - g.origin_x) / g.column_step + 0.001);
    const double y = std::floor((window.north - g.origin_y) / g.row_step + 0.001);
    const double width = std::floor((window.east - window.west) / g.column_step + 0.5);
    const double height = std::floor((window.south - window.north) / g.row_step + 0.5);
    if (across) *across = width;
    if (down) *down = height;
    if (!(width >= 1 && height >= 1)) return WindowFit::empty;
    // A window so wide that its width overflowed (-g -1e308 0 1e308 1) is
    // too large, not empty; one whose edge alone lies beyond any number of
    // cells is far outside the grid.
    const bool huge = !(width <= 65535 && height <= 65535);
    if (!(std::isfinite(x) && std::isfinite(y))) return huge ? WindowFit::too_large : WindowFit::outside;
    if (x >= columns || y >= rows || x + width <= 0 || y + height <= 0) return WindowFit::outside;
    // An image holds at most 65535 x 65535 pixels; then -65535 < x, y and
    // the ends fit 32 bits unless the grid is nearly 2^31 cells across.
    if (huge || x + width > 2147483647.0 || y + height > 2147483647.0) return WindowFit::too_large;
    region.first_column = static_cast<std::int32_t>(x);
    region.first_row = static_cast<std::int32_t>(y);
    region.end_column = static_cast<std::int32_t>(x + width);
    region.end_row = static_cast<std::int32_t>(y + height);
    const bool inside = x >= 0 && y >= 0 && x + width <= columns && y + height <= rows;
    return inside ? WindowFit::inside : WindowFit::partly_outside;
}
