#ifndef HOST_PNG_ROW_FILTER_H
#define HOST_PNG_ROW_FILTER_H

#include <cstddef>
#include <cstdint>
#include <vector>

// PNG's row filters, on the host's RGBA rows. Each row is packed first (RGB
// drops the fourth byte), then written as its filter's byte and the
// filtered bytes. A row depends on the one above it alone, so that any run
// of rows can be filtered apart from the rest given the row above it.
class PngRowFilter {
public:
    // `adaptive`: libpng's choice among all five filters a row, the
    // smallest sum of the bytes taken as signed (what libpng does for
    // PNG_ALL_FILTERS); else no filter (None) on every row.
    PngRowFilter(int width, bool alpha, bool adaptive);

    // Bytes a packed row: 3 or 4 a pixel.
    size_t rowBytes() const { return rowBytes_; }
    // Bytes a filtered row: the filter's byte and rowBytes().
    size_t filteredBytes() const { return rowBytes_ + 1; }

    // The row above the next one filtered: RGBA, or nullptr for the top of
    // the picture (zeros).
    void start(const uint8_t* aboveRgba);
    // Packs `rgba` and writes it filtered into `out` (filteredBytes()).
    void filter(const uint8_t* rgba, uint8_t* out);

private:
    void pack(const uint8_t* rgba, uint8_t* packed) const;
    void filterAdaptive(uint8_t* out);

    size_t pixels_;
    size_t channels_;
    size_t rowBytes_;
    bool adaptive_;
    std::vector<uint8_t> above_;  // packed
    std::vector<uint8_t> row_;    // packed
    std::vector<uint8_t> trial_;  // a filter's bytes, weighed against the best
    std::vector<uint8_t> best_;
};

#endif  // HOST_PNG_ROW_FILTER_H
