// The hand-built files of HostilePictures.h, byte by byte: what a file may
// declare is what the tests measure, so no encoder writes them.
#include "HostilePictures.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "PictureFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low `bytes` bytes of `value`, the most significant first: 300 in two bytes gives 0x01
// 0x2c. Higher bits are dropped, so the caller picks a width that holds the value.
void appendBigEndian(Bytes* out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Entropy-coded bits as a JPEG scan holds them: padded with ones, every
// 0xff byte followed by a stuffed zero.
class ScanBits {
public:
    // Takes the low `count` bits of `bits` from the top down, so put(0b10, 2) sends a one, then a
    // zero. A partly filled byte carries over to the next call.
    void put(uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            current_ = static_cast<uint8_t>(current_ << 1 | ((bits >> i) & 1));
            if (++filled_ == 8) {
                flushByte();
            }
        }
    }
    // Three zero bits end as 0x1f; a byte already full gets no padding. The bytes are moved out,
    // so the object is spent afterwards.
    Bytes finish() {
        while (filled_ != 0) {
            put(1, 1);
        }
        return std::move(bytes_);
    }

private:
    void flushByte() {
        bytes_.push_back(current_);
        if (current_ == 0xff) {
            bytes_.push_back(0);
        }
        current_ = 0;
        filled_ = 0;
    }
    Bytes bytes_;
    uint8_t current_ = 0;
    int filled_ = 0;
};

void appendMarker(Bytes* jpeg, uint8_t marker, const Bytes& body) {
    jpeg->insert(jpeg->end(), {0xff, marker});
    // The length field counts its own two bytes but not the marker, so a body of more than 65533
    // bytes would wrap it.
    appendBigEndian(jpeg, static_cast<uint32_t>(body.size() + 2), 2);
    jpeg->insert(jpeg->end(), body.begin(), body.end());
}

// One grey component; spectral band Ss..Se, successive approximation 0/0.
void appendScanHeader(Bytes* jpeg, int first, int last) {
    appendMarker(jpeg, 0xda,
                 {1, 1, 0x00, static_cast<uint8_t>(first), static_cast<uint8_t>(last), 0x00});
}

}  // namespace

// --- PNG ---------------------------------------------------------------------

void appendPngChunk(Bytes* png, const char* type, const Bytes& data, uint32_t declared) {
    appendBigEndian(png, declared, 4);
    const size_t start = png->size();
    png->insert(png->end(), type, type + 4);
    png->insert(png->end(), data.begin(), data.end());
    // The checksum covers the type and the data really written, not the length field, so
    // `declared` does not change it.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, png->data() + start, static_cast<uInt>(png->size() - start)));
    appendBigEndian(png, crc, 4);
}

Bytes pngWithHugeChunk(const char* type) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    appendBigEndian(&header, 16, 4);
    appendBigEndian(&header, 16, 4);
    header.insert(header.end(), {8, PNG_COLOR_TYPE_RGB, 0, 0, 0});
    appendPngChunk(&png, "IHDR", header, static_cast<uint32_t>(header.size()));
    // The largest length the PNG standard allows, so a range check on the field alone lets it
    // pass. No checksum follows the three bytes of data.
    appendBigEndian(&png, 0x7fffffff, 4);
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), {'a', 'b', 'c'});
    return png;
}

// `size` must be no less than the minimal profile's, or the resize cuts into it.
Bytes iccProfileOf(size_t size, bool noisy) {
    Bytes profile = minimalIccProfile();
    const size_t used = profile.size();
    profile.resize(size);
    uint32_t noise = 54321;
    for (size_t i = used; noisy && i < size; ++i) {
        // The fixed seed gives the same bytes on each run. Bits 16 to 23 are taken because the
        // lowest bits of such a generator repeat after short periods.
        noise = noise * 1103515245U + 12345U;
        profile[i] = static_cast<uint8_t>(noise >> 16);
    }
    for (int i = 0; i < 4; ++i) {
        profile[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
    }
    return profile;
}

Bytes pngWithProfile(size_t size, bool noisy) {
    Bytes unused;
    PngRecipe rgb;
    rgb.colourType = PNG_COLOR_TYPE_RGB;
    rgb.iccProfile = iccProfileOf(size, noisy);
    return makePng(rgb, 8, 8, &unused);
}

Bytes smallPng(int side) {
    Bytes unused;
    PngRecipe rgb;
    rgb.colourType = PNG_COLOR_TYPE_RGB;
    return makePng(rgb, side, side, &unused);
}

// --- JPEG --------------------------------------------------------------------

Bytes progressiveJpeg(int side, int acScans, bool empty) {
    Bytes jpeg = {0xff, 0xd8};
    Bytes table = {0x00};
    table.insert(table.end(), 64, 1);
    appendMarker(&jpeg, 0xdb, table);
    Bytes frame = {8};
    appendBigEndian(&frame, static_cast<uint32_t>(side), 2);
    appendBigEndian(&frame, static_cast<uint32_t>(side), 2);
    frame.insert(frame.end(), {1, 1, 0x11, 0});
    appendMarker(&jpeg, 0xc2, frame);
    // DC: one code, '0', for a difference of nothing. AC: '0' for an
    // end-of-band run of 2^14 plus 14 bits, '10' for one of 2^3 plus 3.
    Bytes dc = {0x00, 1};
    dc.insert(dc.end(), 15, 0);
    dc.push_back(0x00);
    appendMarker(&jpeg, 0xc4, dc);
    Bytes ac = {0x10, 1, 1};
    ac.insert(ac.end(), 14, 0);
    ac.insert(ac.end(), {0xe0, 0x30});
    appendMarker(&jpeg, 0xc4, ac);

    // Partial blocks count as whole ones. A side of 64 gives 64 blocks, whose DC scan is 64 zero
    // bits, or 8 bytes.
    const uint32_t blocks = static_cast<uint32_t>((side + 7) / 8) * ((side + 7) / 8);
    appendScanHeader(&jpeg, 0, 0);
    ScanBits dcBits;
    for (uint32_t b = 0; b < blocks; ++b) {
        dcBits.put(0, 1);
    }
    const Bytes dcData = dcBits.finish();
    jpeg.insert(jpeg.end(), dcData.begin(), dcData.end());

    ScanBits acBits;
    uint32_t left = blocks;
    // A run spans 16384 to 32767 blocks. A side of 1024 has 16384 blocks: one code and 14 zero
    // bits, padded to 0x00 0x01.
    for (; left >= (1u << 14); left -= std::min<uint32_t>(left, 32767)) {
        acBits.put(0, 1);
        acBits.put(std::min<uint32_t>(left, 32767) - (1u << 14), 14);
    }
    // Runs of exactly eight blocks, five bits each: 64 blocks take eight runs, or 5 bytes. The
    // table has no code for a shorter run, hence the check that nothing is left.
    for (; left >= 8; left -= 8) {
        acBits.put(0b10, 2);
        acBits.put(0, 3);
    }
    EXPECT_EQ(left, 0u) << "a side that is a multiple of 64 makes whole runs";
    const Bytes acData = empty ? Bytes{} : acBits.finish();
    // The same data serves each scan, since each sends the whole band afresh instead of refining
    // it.
    for (int s = 0; s < acScans; ++s) {
        appendScanHeader(&jpeg, 1, 63);
        jpeg.insert(jpeg.end(), acData.begin(), acData.end());
    }
    jpeg.insert(jpeg.end(), {0xff, 0xd9});
    return jpeg;
}

Bytes smallJpeg(const Bytes& profile) {
    return makeJpeg(JpegKind::Rgb, kColours, 2, 32, 0, profile);
}

Bytes cutJpegMadeToLookWhole() {
    Bytes jpeg = smallJpeg();
    const uint8_t sos[] = {0xff, 0xda};
    const size_t scan = static_cast<size_t>(
        std::search(jpeg.begin(), jpeg.end(), std::begin(sos), std::end(sos)) - jpeg.begin());
    // Keeps half of the bytes from the scan's marker on: a marker at 600 in a file of 1000 leaves
    // 800.
    jpeg.resize(scan + (jpeg.size() - scan) / 2);
    jpeg.insert(jpeg.end(), {0xff, 0xd9});
    return jpeg;
}

// Only whole markers are added, so the total rounds up: 100000 gives two of 65533 bytes, and 0
// gives none. `jpeg` must hold at least its two-byte SOI.
Bytes withComments(const Bytes& jpeg, size_t bytes) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (size_t added = 0; added < bytes; added += 65533) {
        appendMarker(&out, 0xfe, Bytes(65533, 'c'));
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Bytes profileOf(size_t size) {
    Bytes profile(size);
    for (size_t i = 0; i < size; ++i) {
        // The second term moves the pattern on by one every 256 bytes: byte 0 is 0, byte 256 is 1,
        // so neighbouring blocks differ.
        profile[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    }
    return profile;
}

Bytes withJunk(Bytes bytes, size_t junk) {
    bytes.resize(bytes.size() + junk, 0x5a);
    return bytes;
}

// --- What the host says ------------------------------------------------------

std::string limitText(uint64_t width, uint64_t height) {
    return "holds more than its header allows: at most " +
           std::to_string(pictureFileLimit(width, height)) + " bytes for a " +
           std::to_string(width) + "x" + std::to_string(height) + " picture";
}
