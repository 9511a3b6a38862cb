// The filters as the PNG format defines them, and libpng's way of choosing
// one a row, so that a file filtered here is as small as one libpng wrote.
#include "PngRowFilter.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

enum FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// libpng's measure of a filtered row: each byte as a signed one, its size.
size_t weightOf(const uint8_t* bytes, size_t count) {
    size_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const unsigned v = bytes[i];
        sum += v < 128 ? v : 256 - v;
    }
    return sum;
}

uint8_t paethPredictor(int left, int up, int upLeft) {
    const int toLeft = std::abs(up - upLeft);
    const int toUp = std::abs(left - upLeft);
    const int toUpLeft = std::abs(left + up - 2 * upLeft);
    if (toLeft <= toUp && toLeft <= toUpLeft) {
        return static_cast<uint8_t>(left);
    }
    return static_cast<uint8_t>(toUp <= toUpLeft ? up : upLeft);
}

void filterUp(const uint8_t* row, const uint8_t* above, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - above[i]);
    }
}

void filterSub(const uint8_t* row, size_t count, size_t bpp, uint8_t* out) {
    std::memcpy(out, row, bpp);
    for (size_t i = bpp; i < count; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
    }
}

void filterAverage(const uint8_t* row, const uint8_t* above, size_t count, size_t bpp,
                   uint8_t* out) {
    for (size_t i = 0; i < bpp; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
    }
    for (size_t i = bpp; i < count; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
    }
}

void filterPaeth(const uint8_t* row, const uint8_t* above, size_t count, size_t bpp, uint8_t* out) {
    // Nothing to the left: the predictor is the byte above.
    filterUp(row, above, bpp, out);
    for (size_t i = bpp; i < count; ++i) {
        out[i] =
            static_cast<uint8_t>(row[i] - paethPredictor(row[i - bpp], above[i], above[i - bpp]));
    }
}

}  // namespace

PngRowFilter::PngRowFilter(int width, bool alpha, bool adaptive)
    : pixels_(static_cast<size_t>(width)),
      channels_(alpha ? 4 : 3),
      rowBytes_(pixels_ * channels_),
      adaptive_(adaptive),
      above_(adaptive ? rowBytes_ : 0),
      row_(adaptive ? rowBytes_ : 0),
      trial_(adaptive ? rowBytes_ : 0),
      best_(adaptive ? rowBytes_ : 0) {}

void PngRowFilter::pack(const uint8_t* rgba, uint8_t* packed) const {
    if (channels_ == 4) {
        std::memcpy(packed, rgba, rowBytes_);
        return;
    }
    for (size_t x = 0; x < pixels_; ++x, rgba += 4, packed += 3) {
        packed[0] = rgba[0];
        packed[1] = rgba[1];
        packed[2] = rgba[2];
    }
}

void PngRowFilter::start(const uint8_t* aboveRgba) {
    if (!adaptive_) {
        return;  // None looks at no other row
    }
    if (aboveRgba == nullptr) {
        std::memset(above_.data(), 0, rowBytes_);
    } else {
        pack(aboveRgba, above_.data());
    }
}

void PngRowFilter::filter(const uint8_t* rgba, uint8_t* out) {
    if (!adaptive_) {
        out[0] = kNone;
        pack(rgba, out + 1);
        return;
    }
    pack(rgba, row_.data());
    filterAdaptive(out);
    std::swap(above_, row_);
}

// As libpng weighs them: None first, then Sub, Up, Average and Paeth, each
// taken only where it weighs strictly less than the best so far.
void PngRowFilter::filterAdaptive(uint8_t* out) {
    const uint8_t* row = row_.data();
    const uint8_t* above = above_.data();
    const size_t count = rowBytes_;
    const size_t bpp = channels_;
    uint8_t chosen = kNone;
    size_t least = weightOf(row, count);
    const auto weigh = [&](uint8_t type) {
        const size_t weight = weightOf(trial_.data(), count);
        if (weight < least) {
            least = weight;
            chosen = type;
            std::swap(trial_, best_);
        }
    };
    filterSub(row, count, bpp, trial_.data());
    weigh(kSub);
    filterUp(row, above, count, trial_.data());
    weigh(kUp);
    filterAverage(row, above, count, bpp, trial_.data());
    weigh(kAverage);
    filterPaeth(row, above, count, bpp, trial_.data());
    weigh(kPaeth);
    out[0] = chosen;
    std::memcpy(out + 1, chosen == kNone ? row : best_.data(), count);
}
