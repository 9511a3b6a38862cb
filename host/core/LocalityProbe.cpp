#include "LocalityProbe.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Odd sides, so that no piece is a half or a third of the frame; tall, so
// that a filter whose neighbours lie a fixed fraction of the frame away (a
// texel size written for some other frame) reaches past a row in the whole
// frame and not in a piece.
constexpr int kWidth = 61;
constexpr int kHeight = 1031;
constexpr int kBand = 620;  // the first strip's rows

struct Piece {
    int x, y, width, height;
};

// Strips of the full width, one of three rows, and a band in two tiles of
// unequal widths: every kind of piece a frame is cut into.
constexpr Piece kPieces[] = {
    {0, 0, kWidth, kBand},
    {0, kBand, kWidth, 3},
    {0, kBand + 3, 25, kHeight - kBand - 3},
    {25, kBand + 3, kWidth - 25, kHeight - kBand - 3},
};

// Noise over every channel, alpha included: next to any pixel lies another
// colour, so that a filter of neighbours cannot come out the same.
std::vector<uint8_t> noise() {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    uint32_t state = 0x9e3779b9U;
    for (uint8_t& value : pixels) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        value = static_cast<uint8_t>(state >> 24);
    }
    return pixels;
}

size_t offsetOf(int x, int y) {
    return (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 4;
}

}  // namespace

LocalityFinding probePixelLocality(FrameRenderer& renderer) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uint8_t> input = noise();
    std::vector<uint8_t> whole(input.size());
    renderer.renderFrame(input.data(), kWidth, kHeight, whole.data());
    std::vector<uint8_t> pieced(input.size());
    std::vector<uint8_t> piece;
    for (const Piece& p : kPieces) {
        const size_t rowBytes = static_cast<size_t>(p.width) * 4;
        piece.resize(rowBytes * static_cast<size_t>(p.height));
        for (int row = 0; row < p.height; ++row) {
            std::memcpy(&piece[rowBytes * static_cast<size_t>(row)],
                        &input[offsetOf(p.x, p.y + row)], rowBytes);
        }
        renderer.renderFrame(piece.data(), p.width, p.height, piece.data());
        for (int row = 0; row < p.height; ++row) {
            std::memcpy(&pieced[offsetOf(p.x, p.y + row)],
                        &piece[rowBytes * static_cast<size_t>(row)], rowBytes);
        }
    }
    LocalityFinding finding;
    for (size_t i = 0; i < whole.size(); ++i) {
        const int difference = std::abs(static_cast<int>(whole[i]) - static_cast<int>(pieced[i]));
        if (difference > finding.largestDifference) {
            if (finding.largestDifference <= kLocalityTolerance &&
                difference > kLocalityTolerance) {
                const size_t pixel = i / 4;
                finding.where =
                    "x " + std::to_string(pixel % kWidth) + ", y " + std::to_string(pixel / kWidth);
            }
            finding.largestDifference = difference;
        }
    }
    finding.pixelLocal = finding.largestDifference <= kLocalityTolerance;
    finding.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return finding;
}

PieceChoice::PieceChoice(FrameRenderer& renderer, size_t piecePixels, bool probe)
    : renderer_(renderer),
      piecePixels_(piecePixels),
      probe_(probe),
      maxSide_(maxRenderableSide()) {}

bool PieceChoice::pixelLocal() {
    if (!known_) {
        find();
    }
    return local_;
}

void PieceChoice::prepare(int width, int height) {
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (piecePixels_ != 0 && !known_ &&
        (pixels > piecePixels_ || std::max(width, height) > maxSide_)) {
        find();
    }
}

void PieceChoice::find() {
    // Known only once found: a probe whose render failed is tried again, and
    // fails again, for the next frame or picture that needs it.
    if (piecePixels_ == 0) {
        note_ = "whole frames, never pieces";
    } else if (!probe_) {
        local_ = true;
        note_ = "pieces on the user's word, not probed";
    } else {
        const LocalityFinding finding = probePixelLocality(renderer_);
        char time[32];
        std::snprintf(time, sizeof(time), "%.1f ms", finding.milliseconds);
        local_ = finding.pixelLocal;
        note_ = local_ ? std::string("pixel-local, probed in ") + time
                       : "not pixel-local: in pieces the probe's frame differs by " +
                             std::to_string(finding.largestDifference) + " steps at " +
                             finding.where + " (probed in " + time + ")";
    }
    renderer_.renderInPieces(local_ ? piecePixels_ : 0);
    known_ = true;
}
