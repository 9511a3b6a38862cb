// What a picture carries besides its pixels, through filter-host render as a
// user runs it: EXIF goes on into PNG and JPEG without its orientation (the
// pixels are upright) and its thumbnail (a picture of pixels that no longer
// match), and --strip leaves it out and keeps the colour profile. The
// profiles themselves are in MetadataProfileTest.cpp.
#include <libexif/exif-data.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Exif.h"
#include "FilterHostTest.h"
#include "Image.h"
#include "MetadataFixture.h"
#include "PictureFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frees what exif_data_new handed out: the pointer holds the one reference, and dropping it frees
// the entries and the thumbnail with it.
struct ExifDataUnref {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};
using ExifPointer = std::unique_ptr<ExifData, ExifDataUnref>;

// --- Making and finding the blocks -------------------------------------------

void addEntry(ExifData* data, ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned long components,
              const Bytes& value) {
    // A new entry starts with one reference of its own, and adding it to the folder takes another.
    // The unref at the end gives up the first, so the folder is left as the owner and frees the
    // entry with the block.
    ExifEntry* entry = exif_entry_new();
    entry->tag = tag;
    entry->format = format;
    // Counts values, not bytes: three rationals are 3 components in 24 bytes, and a text's count
    // includes its closing zero, so "TestCam" is 8.
    entry->components = components;
    entry->size = static_cast<unsigned int>(value.size());
    // exif_entry_new's allocator is calloc and free.
    entry->data = static_cast<unsigned char*>(std::malloc(value.size()));
    std::memcpy(entry->data, value.data(), value.size());
    exif_content_add_entry(data->ifd[ifd], entry);
    exif_entry_unref(entry);
}

// Eight bytes per value, numerator then denominator, four bytes each. libexif stores an entry's
// bytes as given, so `order` has to be the order of the block they go into.
Bytes rationals(ExifByteOrder order, const std::vector<ExifRational>& values) {
    Bytes bytes(values.size() * 8);
    for (size_t i = 0; i < values.size(); ++i) {
        exif_set_rational(&bytes[i * 8], order, values[i]);
    }
    return bytes;
}

// The tags a photograph's owner would miss, each (folder, tag) once.
struct Tag {
    ExifIfd ifd;
    ExifTag tag;
};
// GPS tag numbers are also used for other tags in other folders, so a tag is looked up by folder
// and number together; libexif defines them outside its enum, hence the casts.
const Tag kKeptTags[] = {
    {EXIF_IFD_0, EXIF_TAG_MAKE},
    {EXIF_IFD_0, EXIF_TAG_MODEL},
    {EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL},
    {EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF)},
    {EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE)},
    {EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF)},
    {EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE)},
};

// A phone's EXIF block as TIFF data: camera, capture date, GPS, an
// orientation of 6 and a thumbnail (IFD1 and its JPEG), in `order`.
Bytes phoneExif(ExifByteOrder order) {
    ExifPointer data(exif_data_new());
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    // Set before any entry is added: libexif swaps the values already present when the order
    // changes, and the ones below are encoded in `order` to begin with.
    exif_data_set_byte_order(data.get(), order);
    addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII, 8, ascii("TestCam"));
    addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_MODEL, EXIF_FORMAT_ASCII, 8, ascii("Model 7"));
    Bytes six(2);
    // The value 6 is the bytes 00 06 in Motorola order and 06 00 in Intel order.
    exif_set_short(six.data(), order, 6);
    addEntry(data.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, 1, six);
    addEntry(data.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_FORMAT_ASCII, 20,
             ascii("2024:05:17 10:30:00"));
    addEntry(data.get(), EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF),
             EXIF_FORMAT_ASCII, 2, ascii("N"));
    addEntry(data.get(), EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE),
             EXIF_FORMAT_RATIONAL, 3, rationals(order, {{52, 1}, {30, 1}, {1512, 100}}));
    addEntry(data.get(), EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF),
             EXIF_FORMAT_ASCII, 2, ascii("E"));
    addEntry(data.get(), EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE),
             EXIF_FORMAT_RATIONAL, 3, rationals(order, {{13, 1}, {24, 1}, {3600, 100}}));
    // In IFD1, compression 6 says that the thumbnail is a JPEG.
    Bytes jpegCompression(2);
    exif_set_short(jpegCompression.data(), order, 6);
    addEntry(data.get(), EXIF_IFD_1, EXIF_TAG_COMPRESSION, EXIF_FORMAT_SHORT, 1, jpegCompression);
    const Bytes thumbnail = makeJpeg(JpegKind::Rgb, {{90, 90, 90}}, 1, 8, 0);
    // The block owns this copy and frees it with its own allocator, so it comes from malloc. On
    // saving, libexif adds the thumbnail's offset and length to IFD1 by itself.
    data->data = static_cast<unsigned char*>(std::malloc(thumbnail.size()));
    std::memcpy(data->data, thumbnail.data(), thumbnail.size());
    data->size = static_cast<unsigned int>(thumbnail.size());
    unsigned char* saved = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data.get(), &saved, &size);
    // libexif writes "Exif\0\0" ahead of the TIFF data; it is skipped here, as a PNG's eXIf chunk
    // holds the bare TIFF data.
    Bytes tiff(saved + kExifHeader.size(), saved + size);
    std::free(saved);
    return tiff;
}

// Puts back the header that phoneExif and exifIn leave off, as libexif looks for it when loading.
ExifPointer loadTiff(const Bytes& tiff) {
    ExifPointer data(exif_data_new());
    // With this option on, loading would add missing mandatory entries and correct others, and the
    // tests would compare libexif's repairs instead of what the file holds.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    Bytes block = kExifHeader;
    block.insert(block.end(), tiff.begin(), tiff.end());
    exif_data_load_data(data.get(), block.data(), static_cast<unsigned int>(block.size()));
    return data;
}

// Reads four bytes from `at`, which the caller has checked to be there. Each is widened before its
// shift, so a first byte of 0x80 or more does not run into an int's sign bit.
uint32_t bigEndian(const Bytes& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The EXIF block a written file carries, as TIFF data: a PNG's eXIf chunk
// or a JPEG's APP1 "Exif"; empty for none.
Bytes exifIn(const Bytes& file) {
    if (file.size() > 8 && file[0] == 0x89) {
        // Chunks follow the 8-byte signature: length, type, data, checksum. The length counts the
        // data alone, so the step adds 12: IHDR at 8 with 13 bytes of data puts the next chunk at
        // 33.
        for (size_t at = 8; at + 8 <= file.size();) {
            const uint32_t length = bigEndian(file, at);
            if (std::memcmp(&file[at + 4], "eXIf", 4) == 0) {
                return Bytes(file.begin() + static_cast<long>(at) + 8,
                             file.begin() + static_cast<long>(at + 8 + length));
            }
            at += 12 + length;
        }
        return {};
    }
    // Segments follow the two bytes of the start marker. The walk ends at the start of scan
    // (0xda), after which come compressed data and not segments with a length.
    for (size_t at = 2; at + 4 <= file.size() && file[at] == 0xff && file[at + 1] != 0xda;) {
        // This length includes its own two bytes but not the marker's, so a segment at 2 of length
        // 16 is followed by one at 20.
        const size_t length = size_t{file[at + 2]} << 8 | file[at + 3];
        // Two bytes of length and six of header make 8, so a longer segment has at least one byte
        // of TIFF data, which starts 10 bytes after the marker.
        if (file[at + 1] == 0xe1 && length > 8 && std::memcmp(&file[at + 4], "Exif\0\0", 6) == 0) {
            return Bytes(file.begin() + static_cast<long>(at) + 10,
                         file.begin() + static_cast<long>(at + 2 + length));
        }
        at += 2 + length;
    }
    return {};
}

// --- EXIF ----------------------------------------------------------------------

struct Route {
    const char* in;
    const char* out;
    ExifByteOrder order;
};

// GoogleTest finds this by its name and prints the route in its messages in place of the struct's
// raw bytes.
void PrintTo(const Route& r, std::ostream* out) { *out << r.in << " to " << r.out; }

class ExifRoutes : public MetadataTest, public ::testing::WithParamInterface<Route> {};

TEST_P(ExifRoutes, KeepEveryTagButTheOrientationAndLoseTheThumbnail) {
    const Route& route = GetParam();
    const Bytes exif = phoneExif(route.order);
    const std::string in = std::string("phone.") + route.in;
    const std::string out = std::string("out.") + route.out;
    writeBytes(path(in), photo(route.in, exif, {}));

    EXPECT_TRUE(render(in, out).empty()) << "nothing to warn of";

    const Image upright = readImage(path(out));
    EXPECT_EQ(upright.width, 8) << "turned a quarter by the orientation";
    EXPECT_EQ(upright.height, 16);
    const Bytes carried = exifIn(readBytes(path(out)));
    ASSERT_FALSE(carried.empty());
    const ExifPointer before = loadTiff(exif);
    const ExifPointer after = loadTiff(carried);
    // The values below are compared as raw bytes, which can match only if the order has survived
    // too.
    EXPECT_EQ(exif_data_get_byte_order(after.get()), route.order);
    for (const Tag& tag : kKeptTags) {
        SCOPED_TRACE(exif_tag_get_name_in_ifd(tag.tag, tag.ifd));
        const ExifEntry* was = exif_content_get_entry(before->ifd[tag.ifd], tag.tag);
        const ExifEntry* is = exif_content_get_entry(after->ifd[tag.ifd], tag.tag);
        ASSERT_NE(was, nullptr) << "the test's own block";
        ASSERT_NE(is, nullptr);
        EXPECT_EQ(is->format, was->format);
        EXPECT_EQ(Bytes(is->data, is->data + is->size), Bytes(was->data, was->data + was->size));
    }
    // Searches every folder, so an orientation moved elsewhere would be found as well.
    EXPECT_EQ(exif_data_get_entry(after.get(), EXIF_TAG_ORIENTATION), nullptr);
    EXPECT_EQ(after->ifd[EXIF_IFD_1]->count, 0u) << "no IFD1";
    EXPECT_EQ(after->size, 0u) << "no thumbnail";
    // Without this, the check above would also pass if phoneExif had made no thumbnail.
    EXPECT_NE(before->size, 0u) << "the test's own block has one";
}

// Four routes instead of eight: each input format and each output format still meets both byte
// orders.
INSTANTIATE_TEST_SUITE_P(Renders, ExifRoutes,
                         ::testing::Values(Route{"jpg", "jpg", EXIF_BYTE_ORDER_MOTOROLA},
                                           Route{"jpg", "png", EXIF_BYTE_ORDER_INTEL},
                                           Route{"png", "jpg", EXIF_BYTE_ORDER_INTEL},
                                           Route{"png", "png", EXIF_BYTE_ORDER_MOTOROLA}),
                         [](const auto& info) {
                             // Gives names such as jpgTopng, since a test's name may not contain
                             // the spaces that PrintTo writes.
                             return std::string(info.param.in) + "To" + info.param.out;
                         });

TEST_F(MetadataTest, StripDropsTheExifAndKeepsTheProfile) {
    const Bytes profile = minimalIccProfile();
    for (const char* in : {"jpg", "png"}) {
        for (const char* out : {"jpg", "png"}) {
            SCOPED_TRACE(std::string(in) + " to " + out);
            const std::string input = std::string("phone.") + in;
            const std::string output = std::string("out.") + out;
            writeBytes(path(input), photo(in, phoneExif(EXIF_BYTE_ORDER_INTEL), profile));

            EXPECT_TRUE(render(input, output, {"--strip"}).empty());

            EXPECT_TRUE(exifIn(readBytes(path(output))).empty());
            EXPECT_EQ(profileIn(path(output)), profile);
            // The orientation is dropped with the block, so the pixels have to be turned before it
            // goes.
            EXPECT_EQ(readImage(path(output)).width, 8) << "upright all the same";
        }
    }
}

// --- The media layer's rules, directly ----------------------------------------

class ExifRules : public ::testing::Test {
protected:
    void TearDown() override { std::remove(file_.c_str()); }
    Image decoded(const Bytes& bytes) {
        writeBytes(file_, bytes);
        return decodeImage(readEncodedImage(file_));
    }
    // The process id keeps test processes running side by side from overwriting each other's file.
    std::string file_ = ::testing::TempDir() + "/metadata-" + std::to_string(getpid());
};

// The turn to a width of 8 uses up the block's one entry. Nothing of value is lost, hence no
// warning.
TEST_F(ExifRules, ABlockOfNothingButTheOrientationLeavesNothingToCarry) {
    const Bytes onlyOrientation = makeJpeg(JpegKind::Rgb, kBlocks, 2, 8, 6);
    const Image image = decoded(onlyOrientation);
    EXPECT_EQ(image.width, 8);
    EXPECT_TRUE(image.exif.empty());
    EXPECT_TRUE(image.warnings.empty());
}

TEST_F(ExifRules, WhatCannotBeCarriedIsDroppedWithOneWarning) {
    struct Case {
        const char* name;
        Bytes exif;
        const char* warning;
    };
    // A JPEG's APP1 holds at most 64 KB: a PNG's eXIf larger than that.
    Bytes huge = phoneExif(EXIF_BYTE_ORDER_INTEL);
    // The zeros come after a block that is readable by itself, so its size is the one reason to
    // drop it. The limit is a segment's 65535 bytes less 2 for the length and 6 for the header:
    // 65527.
    huge.resize(kMaxExifBytes + 1, 0);
    // The first case fails at libpng's look at the byte order, "AA" being neither "II" nor "MM".
    // The next two pass that and reach libexif: one has 43 where TIFF has 42, the other points to
    // a first folder at 8, where its data ends.
    const std::vector<Case> cases = {
        {"not TIFF data", Bytes(64, 0x41),
         "its EXIF block is dropped: libpng: incorrect byte-order specifier"},
        {"a TIFF header that is not",
         {'I', 'I', 43, 0, 8, 0, 0, 0},
         "its EXIF block is dropped: libexif cannot read it"},
        {"a TIFF header and nothing else",
         {'I', 'I', 42, 0, 8, 0, 0, 0},
         "its EXIF block is dropped: libexif cannot read it"},
        {"larger than a JPEG can carry", huge,
         "its EXIF block is dropped: it is larger than the 65527 bytes an output can carry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A PNG, because a JPEG segment could not hold the oversized block in the first place.
        const Image image = decoded(photo("png", c.exif, {}));
        EXPECT_TRUE(image.exif.empty());
        ASSERT_EQ(image.warnings.size(), 1u);
        EXPECT_EQ(image.warnings[0], c.warning);
    }
}

}  // namespace
