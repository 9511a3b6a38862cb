// Pictures: reading a file no further than its header allows, the codec a
// file's first bytes name, and the pixels turned upright. The codecs are
// the field's own libraries, one file each (ImageCodecs.h).
#include "Image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "Exif.h"
#include "FileOutput.h"
#include "HostError.h"
#include "ImageCodecs.h"

const char* const kSupportedFormats = "PNG, JPEG, WebP, TIFF, HEIC, AVIF";

namespace {

constexpr size_t kMessageSize = kCodecMessageSize;

std::string cannotDecode(const std::string& path, const std::string& reason) {
    return "cannot decode image " + (path == "-" ? std::string("from standard input") : path) +
           ": " + reason;
}

// --- Reading the file -------------------------------------------------------

bool startsWith(const std::vector<uint8_t>& bytes, const char* signature, size_t length) {
    return bytes.size() >= length && std::memcmp(bytes.data(), signature, length) == 0;
}

uint32_t bigEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

// What the first bytes of a file say, before its body is read.
struct Declared {
    ImageFormat format = ImageFormat::Png;
    uint32_t width = 0;  // 0: the header gives no size; the decoder will say why
    uint32_t height = 0;
    bool metadataOverLimit = false;  // JPEG: no first scan within the metadata limit
};

// `have(n)`: true when `bytes` holds at least n bytes, reading more first
// when it can. The walk looks no further than kPictureMetadataBytes.
using Have = std::function<bool(size_t)>;

bool isJpegFrame(uint8_t marker) {
    // SOF0 to SOF15 but DHT, JPG and DAC, which share the range.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// The markers up to the first scan, for the frame's size.
void scanJpegMarkers(const Have& have, const std::vector<uint8_t>& bytes, Declared* declared) {
    size_t offset = 2;
    for (;;) {
        if (offset + 4 > kPictureMetadataBytes) {
            declared->metadataOverLimit = true;
            return;
        }
        if (!have(offset + 4) || bytes[offset] != 0xff) {
            return;  // the decoder names what is wrong
        }
        const uint8_t marker = bytes[offset + 1];
        if (marker == 0xff) {  // a fill byte before the marker
            ++offset;
            continue;
        }
        if (marker == 0xda || marker == 0xd9) {
            return;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // no length
            offset += 2;
            continue;
        }
        const size_t length = bigEndian(bytes, offset + 2, 2);
        if (isJpegFrame(marker) && have(offset + 9)) {
            declared->height = bigEndian(bytes, offset + 5, 2);
            declared->width = bigEndian(bytes, offset + 7, 2);
        }
        offset += 2 + length;
    }
}

uint32_t littleEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
    uint32_t value = 0;
    for (size_t i = length; i > 0; --i) {
        value = value << 8 | bytes[offset + i - 1];
    }
    return value;
}

// The canvas of a WebP: VP8X gives it, else the one bitstream's header.
void scanWebpHeader(const Have& have, const std::vector<uint8_t>& bytes, Declared* declared) {
    if (!have(30)) {
        return;
    }
    if (std::memcmp(&bytes[12], "VP8X", 4) == 0) {
        declared->width = littleEndian(bytes, 24, 3) + 1;
        declared->height = littleEndian(bytes, 27, 3) + 1;
    } else if (std::memcmp(&bytes[12], "VP8L", 4) == 0 && bytes[20] == 0x2f) {
        const uint32_t bits = littleEndian(bytes, 21, 4);
        declared->width = (bits & 0x3fff) + 1;
        declared->height = (bits >> 14 & 0x3fff) + 1;
    } else if (std::memcmp(&bytes[12], "VP8 ", 4) == 0 && bytes[23] == 0x9d && bytes[24] == 0x01 &&
               bytes[25] == 0x2a) {
        declared->width = littleEndian(bytes, 26, 2) & 0x3fff;
        declared->height = littleEndian(bytes, 28, 2) & 0x3fff;
    }
}

// The size in a TIFF's first directory, wherever in the file it is.
void scanTiffDirectory(const Have& haveFar, const std::vector<uint8_t>& bytes, Declared* declared) {
    const bool big = bytes[0] == 'I' ? bytes[2] == 0x2b : bytes[3] == 0x2b;
    const auto read = [&](size_t offset, size_t length) -> uint64_t {
        uint64_t value = 0;
        for (size_t i = 0; i < length; ++i) {
            const size_t at = bytes[0] == 'I' ? offset + length - 1 - i : offset + i;
            value = value << 8 | bytes[at];
        }
        return value;
    };
    if (!haveFar(big ? 16 : 8)) {
        return;
    }
    const uint64_t directory = big ? read(8, 8) : read(4, 4);
    const size_t countBytes = big ? 8 : 2;
    const size_t entryBytes = big ? 20 : 12;
    if (directory > kMaxPictureFileBytes || !haveFar(directory + countBytes)) {
        return;
    }
    const uint64_t entries = std::min<uint64_t>(read(directory, countBytes), 4096);
    for (uint64_t i = 0; i < entries; ++i) {
        const size_t entry = directory + countBytes + i * entryBytes;
        if (!haveFar(entry + entryBytes)) {
            return;
        }
        const uint64_t tag = read(entry, 2);
        const uint64_t type = read(entry + 2, 2);
        const size_t value = entry + (big ? 12 : 8);
        const uint64_t size = type == 3           ? read(value, 2)
                              : type == 4         ? read(value, 4)
                              : type == 16 && big ? read(value, 8)
                                                  : 0;
        const auto side = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
        if (tag == 256) {
            declared->width = side;
        } else if (tag == 257) {
            declared->height = side;
        }
    }
}

bool isTiff(const std::vector<uint8_t>& bytes) {
    return startsWith(bytes, "II*\0", 4) || startsWith(bytes, "MM\0*", 4) ||
           startsWith(bytes, "II+\0", 4) || startsWith(bytes, "MM\0+", 4);
}

// The ISO base media formats that hold HEIC or AVIF name their brand first.
const char* heifBrand(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 12 || std::memcmp(&bytes[4], "ftyp", 4) != 0) {
        return nullptr;
    }
    const std::string brand(reinterpret_cast<const char*>(&bytes[8]), 4);
    if (brand == "avif" || brand == "avis") {
        return "AVIF";
    }
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "heim" ||
        brand == "heis" || brand == "mif1" || brand == "msf1") {
        return "HEIC";
    }
    return nullptr;
}

// How far into a HEIC or AVIF file its picture sizes are looked for: the
// meta box comes first, and holds a grid of a few hundred tiles in less.
constexpr size_t kHeifScanBytes = size_t{1} << 18;

// The largest of the file's image spatial extents ("ispe" properties): the
// primary picture, or its grid, is the largest thing it holds.
void scanHeifSizes(const Have& have, const std::vector<uint8_t>& bytes, Declared* declared) {
    have(kHeifScanBytes);
    const size_t end = std::min(bytes.size(), kHeifScanBytes);
    uint64_t largest = 0;
    for (size_t i = 4; i + 16 <= end; ++i) {
        if (std::memcmp(&bytes[i], "ispe", 4) != 0) {
            continue;
        }
        const uint32_t width = bigEndian(bytes, i + 8, 4);
        const uint32_t height = bigEndian(bytes, i + 12, 4);
        if (uint64_t{width} * height > largest) {
            largest = uint64_t{width} * height;
            declared->width = width;
            declared->height = height;
        }
    }
}

std::string tooLarge(const std::string& path, const Declared& declared) {
    const uint64_t limit = pictureFileLimit(declared.width, declared.height);
    const std::string picture = declared.width == 0 || declared.height == 0
                                    ? std::string("a header that gives no size")
                                    : "a " + std::to_string(declared.width) + "x" +
                                          std::to_string(declared.height) + " picture";
    return cannotDecode(path, "the file holds more than its header allows: at most " +
                                  std::to_string(limit) + " bytes for " + picture);
}

// The format and size from the first bytes. Throws HostError for what is
// not a picture this host reads, or carries a profile over the limit.
// `haveFar` may read up to kMaxPictureFileBytes, for a TIFF's directory.
Declared declaredHeader(const std::string& path, const Have& have, const Have& haveFar,
                        const std::vector<uint8_t>& bytes) {
    Declared declared;
    if (startsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) {
        declared.format = ImageFormat::Png;
        // IHDR comes first: its length, its name, then width and height.
        if (have(24) && std::memcmp(&bytes[12], "IHDR", 4) == 0) {
            declared.width = bigEndian(bytes, 16, 4);
            declared.height = bigEndian(bytes, 20, 4);
        }
    } else if (startsWith(bytes, "\xff\xd8\xff", 3)) {
        declared.format = ImageFormat::Jpeg;
        scanJpegMarkers(have, bytes, &declared);
    } else if (startsWith(bytes, "RIFF", 4) && bytes.size() >= 12 &&
               std::memcmp(&bytes[8], "WEBP", 4) == 0) {
        declared.format = ImageFormat::Webp;
        scanWebpHeader(have, bytes, &declared);
    } else if (isTiff(bytes)) {
        declared.format = ImageFormat::Tiff;
        scanTiffDirectory(haveFar, bytes, &declared);
    } else if (heifBrand(bytes) != nullptr) {
        declared.format = ImageFormat::Heif;
        scanHeifSizes(have, bytes, &declared);
    } else {
        throw HostError(cannotDecode(path, bytes.empty()
                                               ? std::string("the file is empty")
                                               : std::string("not a picture format this host "
                                                             "reads (it reads ") +
                                                     kSupportedFormats + ")"));
    }
    if (declared.metadataOverLimit) {
        throw HostError(cannotDecode(path,
                                     "its markers before the first scan take more than "
                                     "the limit of " +
                                         std::to_string(kPictureMetadataBytes) + " bytes"));
    }
    return declared;
}

// A file or standard input read in steps, never past what the caller asks.
class BoundedReader {
public:
    explicit BoundedReader(const std::string& path)
        : path_(path),
          standardInput_(path == "-"),
          fd_(standardInput_ ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw HostError("cannot read image " + path + ": " + std::strerror(errno));
        }
        struct stat status {};
        if (fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
            close();
            throw HostError("cannot read image " + path + ": " + std::strerror(EISDIR));
        }
        if (S_ISREG(status.st_mode)) {
            regularSize_ = static_cast<uint64_t>(status.st_size);
        }
    }
    ~BoundedReader() { close(); }
    BoundedReader(const BoundedReader&) = delete;
    BoundedReader& operator=(const BoundedReader&) = delete;

    // Reads until `size` bytes are there or the file ends; true when they are.
    bool fill(size_t size) {
        // Room for all of it at once, as address space: grown step by step,
        // the last copy would hold half as much again as the bound. A file
        // of known size needs no more than it holds.
        const size_t room = regularSize_ > 0
                                ? static_cast<size_t>(std::min<uint64_t>(size, regularSize_ + 1))
                                : size;
        if (bytes_.capacity() < room) {
            bytes_.reserve(room);
        }
        while (bytes_.size() < size && !ended_) {
            const size_t had = bytes_.size();
            bytes_.resize(std::min(size, had + kStep));
            const ssize_t n = ::read(fd_, bytes_.data() + had, bytes_.size() - had);
            const int error = errno;
            bytes_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0 && error == EINTR) {
                continue;
            }
            if (n < 0) {
                throw HostError("cannot read image " + path_ + ": " + std::strerror(error));
            }
            ended_ = n == 0;
        }
        return bytes_.size() >= size;
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }
    // The rest of the file, to be read from where bytes() ends; the reader
    // reads no more.
    std::shared_ptr<const FileTail> tail(uint64_t limit) {
        const int fd = standardInput_ ? -1 : fd_;
        fd_ = -1;
        return fd < 0 ? nullptr : std::make_shared<const FileTail>(fd, limit);
    }
    // The size of a regular file; no bound otherwise.
    uint64_t regularSize() const { return regularSize_; }

private:
    static constexpr size_t kStep = size_t{1} << 16;

    void close() {
        if (!standardInput_ && fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

    std::string path_;
    bool standardInput_;
    int fd_;
    uint64_t regularSize_ = 0;
    bool ended_ = false;
    std::vector<uint8_t> bytes_;
};

// The head first, refused unless it is a picture; then the body, no
// further than the header allows. A regular file too large is refused by
// its size, unread.
std::string overBudget(const std::string& path, uint64_t width, uint64_t height,
                       uint64_t maxPixels) {
    return cannotDecode(path, "too large: " + std::to_string(width) + "x" + std::to_string(height) +
                                  " is " + std::to_string(width * height) +
                                  " pixels, more than the limit of " + std::to_string(maxPixels) +
                                  " (--max-pixels raises it)");
}

// A PNG or JPEG ordinary file larger than this is held only this far, the
// rest read as the pixels are decoded: it holds the chunks or markers before
// the pixels of nearly every file. One that holds more is read whole.
constexpr size_t kHeldHeadBytes = size_t{256} << 10;

struct BoundedBytes {
    std::vector<uint8_t> bytes;
    std::shared_ptr<const FileTail> tail;  // null: `bytes` is all of it
};

BoundedBytes readBounded(const std::string& path, uint64_t maxPixels, bool headOnly = true) {
    BoundedReader reader(path);
    reader.fill(kPictureHeadBytes);
    const Declared declared = declaredHeader(
        path, [&](size_t size) { return size <= kPictureMetadataBytes && reader.fill(size); },
        [&](size_t size) {
            return size <= kMaxPictureFileBytes &&
                   (reader.regularSize() == 0 || size <= reader.regularSize()) && reader.fill(size);
        },
        reader.bytes());
    // A picture over the budget is refused before its body is read. The
    // sides are as stored; an EXIF turn does not change the count.
    if (static_cast<uint64_t>(declared.width) * declared.height > maxPixels) {
        throw HostError(overBudget(path, declared.width, declared.height, maxPixels));
    }
    const uint64_t limit = pictureFileLimit(declared.width, declared.height);
    if (reader.regularSize() > limit) {
        throw HostError(tooLarge(path, declared));
    }
    if (headOnly && reader.regularSize() > kHeldHeadBytes &&
        (declared.format == ImageFormat::Png || declared.format == ImageFormat::Jpeg)) {
        reader.fill(kHeldHeadBytes);
        std::shared_ptr<const FileTail> tail = reader.tail(limit);
        return {reader.take(), std::move(tail)};
    }
    if (reader.fill(static_cast<size_t>(limit) + 1)) {
        throw HostError(tooLarge(path, declared));
    }
    return {reader.take(), nullptr};
}

// --- Pixels -------------------------------------------------------------------

// A window over a whole picture's pixels: every row is there at once.
class WholeRows final : public RowWindow {
public:
    WholeRows(uint8_t* pixels, int width, int height) : rows_(static_cast<size_t>(height)) {
        for (size_t y = 0; y < rows_.size(); ++y) {
            rows_[y] = pixels + y * static_cast<size_t>(width) * 4;
        }
    }
    uint8_t* row(int y) override { return rows_[static_cast<size_t>(y)]; }
    // One pointer a row, for the codecs that take the picture whole.
    uint8_t** pointers() { return rows_.data(); }

private:
    std::vector<uint8_t*> rows_;
};

// Turns a picture upright by its EXIF orientation: where source pixel (x, y)
// of a W x H picture lands.
Image upright(Image image, int orientation) {
    if (orientation == 1) {
        return image;
    }
    const int w = image.width;
    const int h = image.height;
    const bool transposed = orientation >= 5;
    Image turned;
    turned.width = transposed ? h : w;
    turned.height = transposed ? w : h;
    turned.iccProfile = std::move(image.iccProfile);
    turned.rgba.resize(image.rgba.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int tx = x;
            int ty = y;
            switch (orientation) {
                case 2: tx = w - 1 - x; break;
                case 3:
                    tx = w - 1 - x;
                    ty = h - 1 - y;
                    break;
                case 4: ty = h - 1 - y; break;
                case 5:
                    tx = y;
                    ty = x;
                    break;
                case 6:
                    tx = h - 1 - y;
                    ty = x;
                    break;
                case 7:
                    tx = h - 1 - y;
                    ty = w - 1 - x;
                    break;
                default:
                    tx = y;
                    ty = w - 1 - x;
                    break;  // 8
            }
            std::memcpy(turned.pixel(tx, ty), image.pixel(x, y), 4);
        }
    }
    return turned;
}

// The profile and EXIF that every output can carry go into `image`; what
// none could is dropped here, with a warning, so that nothing fails once
// the picture is rendered.
void keepMetadata(DecodedMetadata metadata, Image* image) {
    if (!metadata.profileProblem.empty()) {
        image->warnings.push_back(metadata.profileProblem);
    }
    if (!metadata.iccProfile.empty()) {
        char reason[kMessageSize] = {};
        if (pngAcceptsProfile(metadata.iccProfile, reason)) {
            image->iccProfile = std::move(metadata.iccProfile);
        } else {
            image->warnings.push_back(std::string("its colour profile is dropped: ") + reason);
        }
    }
    if (!metadata.exifProblem.empty()) {
        image->warnings.push_back(metadata.exifProblem);
    }
    if (!metadata.exif.empty()) {
        std::string problem;
        if (!exifToCarry(metadata.exif, &image->exif, &problem)) {
            image->warnings.push_back(problem);
        }
    }
}

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace

bool isOpaque(const ImageView& image) {
    const size_t size = static_cast<size_t>(image.width) * image.height * 4;
    for (size_t i = 3; i < size; i += 4) {
        if (image.rgba[i] != 255) {
            return false;
        }
    }
    return true;
}

std::string colourProfileOverTheLimit() {
    return "its colour profile is dropped: it is larger than the limit of " +
           std::to_string(kMaxColourProfileBytes) + " bytes";
}

uint64_t pictureFileLimit(uint64_t width, uint64_t height) {
    const uint64_t pixelRoom =
        (kMaxPictureFileBytes - kPictureMetadataBytes) / kPictureBytesPerPixel;
    // Compared before multiplying: two sides of 2^32 would overflow.
    if (width != 0 && height > pixelRoom / width) {
        return kMaxPictureFileBytes;
    }
    return kPictureMetadataBytes + width * height * kPictureBytesPerPixel;
}

FileTail::~FileTail() { ::close(fd_); }

long FileTail::read(uint64_t offset, uint8_t* out, size_t size) const {
    if (offset >= limit_) {
        return 0;
    }
    const size_t allowed = static_cast<size_t>(std::min<uint64_t>(size, limit_ - offset));
    for (;;) {
        const ssize_t n = ::pread(fd_, out, allowed, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

EncodedImage readEncodedImage(const std::string& path, uint64_t maxPixels) {
    BoundedBytes read = readBounded(path, maxPixels);
    EncodedImage image;
    if (read.tail != nullptr) {
        // The header is parsed from the head alone; where it does not fit
        // there, the file is read whole after all, as any other.
        try {
            image = parseEncodedImage(path, std::move(read.bytes));
            image.tail = std::move(read.tail);
        } catch (const HostError&) {
            image = parseEncodedImage(path, readBounded(path, maxPixels, false).bytes);
        }
    } else {
        image = parseEncodedImage(path, std::move(read.bytes));
    }
    checkPixelBudget(image, maxPixels);
    return image;
}

EncodedImage parseEncodedImage(const std::string& path, std::vector<uint8_t> bytes) {
    EncodedImage image;
    image.path = path;
    image.bytes = std::move(bytes);
    const std::vector<uint8_t>& held = image.bytes;
    const Declared declared = declaredHeader(
        path, [&](size_t size) { return size <= kPictureMetadataBytes && held.size() >= size; },
        [&](size_t size) { return held.size() >= size; }, held);
    if (held.size() > pictureFileLimit(declared.width, declared.height)) {
        throw HostError(tooLarge(path, declared));
    }
    image.format = declared.format;
    char reason[kMessageSize] = {};
    DecodedMetadata metadata;
    int orientation = 1;
    bool ok = false;
    switch (image.format) {
        case ImageFormat::Png:
            ok = pngDecode(held, nullptr, &image.width, &image.height, &metadata, nullptr, reason);
            break;
        case ImageFormat::Jpeg:
            ok = jpegDecode(held, nullptr, &image.width, &image.height, &metadata, nullptr, reason);
            break;
        case ImageFormat::Webp:
            ok = webpDecode(held, &image.width, &image.height, nullptr, &metadata.exif, nullptr,
                            reason);
            break;
        case ImageFormat::Tiff:
            ok = tiffDecode(held, &image.width, &image.height, &orientation, nullptr, nullptr,
                            reason);
            break;
        case ImageFormat::Heif:
            ok = heifDecode(held, &image.width, &image.height, nullptr, nullptr, reason);
            break;
    }
    if (!ok) {
        throw HostError(cannotDecode(path, reason));
    }
    // A TIFF's orientation is a tag of its own; the others' is in EXIF.
    image.orientation =
        image.format == ImageFormat::Tiff ? orientation : exifOrientation(metadata.exif);
    image.opaqueRowsInOrder = metadata.opaqueRowsInOrder;
    if (image.orientation >= 5) {
        std::swap(image.width, image.height);
    }
    if (image.width < 1 || image.height < 1) {
        throw HostError(cannotDecode(path, "the picture has no pixels"));
    }
    return image;
}

void checkPixelBudget(const EncodedImage& image, uint64_t maxPixels) {
    const uint64_t pixels = static_cast<uint64_t>(image.width) * image.height;
    if (pixels > maxPixels) {
        throw HostError(overBudget(image.path, static_cast<uint64_t>(image.width),
                                   static_cast<uint64_t>(image.height), maxPixels));
    }
}

namespace {

// The stored picture (before its EXIF orientation turns it) into `window`
// (none: the header alone), and what it carries into `image`.
// The codecs that take the picture whole get `rows`, one pointer a row of
// the window's whole picture; PNG and JPEG walk the window.
void decodeInto(const EncodedImage& encoded, RowWindow* window, uint8_t** rows, Image* image) {
    char reason[kMessageSize] = {};
    int width = 0;
    int height = 0;
    DecodedMetadata metadata;
    int orientation = 1;
    bool ok = false;
    switch (encoded.format) {
        case ImageFormat::Png:
            ok = pngDecode(encoded.bytes, encoded.tail.get(), &width, &height, &metadata, window,
                           reason);
            break;
        case ImageFormat::Jpeg:
            ok = jpegDecode(encoded.bytes, encoded.tail.get(), &width, &height, &metadata, window,
                            reason);
            break;
        case ImageFormat::Webp:
            ok = webpDecode(encoded.bytes, &width, &height, &metadata.iccProfile, &metadata.exif,
                            rows, reason);
            break;
        case ImageFormat::Tiff:
            ok = tiffDecode(encoded.bytes, &width, &height, &orientation, &metadata.iccProfile,
                            rows, reason);
            break;
        case ImageFormat::Heif:
            ok = heifDecode(encoded.bytes, &width, &height, &metadata.iccProfile, rows, reason);
            break;
    }
    if (!ok) {
        throw HostError(cannotDecode(encoded.path, reason));
    }
    // A decoder that dropped a profile over the limit says so and goes on.
    if (reason[0] != '\0' && metadata.profileProblem.empty()) {
        metadata.profileProblem = reason;
    }
    keepMetadata(std::move(metadata), image);
}

}  // namespace

Image decodeImage(const EncodedImage& encoded) {
    // Stored size: before the EXIF orientation turns it.
    const bool transposed = encoded.orientation >= 5;
    Image image;
    image.width = transposed ? encoded.height : encoded.width;
    image.height = transposed ? encoded.width : encoded.height;
    image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
    WholeRows rows(image.rgba.data(), image.width, image.height);
    Image carried;
    decodeInto(encoded, &rows, rows.pointers(), &carried);
    image = upright(std::move(image), encoded.orientation);
    image.iccProfile = std::move(carried.iccProfile);
    image.exif = std::move(carried.exif);
    image.warnings = std::move(carried.warnings);
    return image;
}

Image decodeImageInto(const EncodedImage& encoded, uint8_t* pixels) {
    const size_t bytes = static_cast<size_t>(encoded.width) * encoded.height * 4;
    if (encoded.orientation != 1) {
        // Turned upright through a picture of its own: the one copy.
        Image image = decodeImage(encoded);
        std::memcpy(pixels, image.rgba.data(), bytes);
        std::vector<uint8_t>().swap(image.rgba);
        return image;
    }
    Image image;
    image.width = encoded.width;
    image.height = encoded.height;
    WholeRows rows(pixels, image.width, image.height);
    decodeInto(encoded, &rows, rows.pointers(), &image);
    return image;
}

Image decodeHeader(const EncodedImage& encoded) {
    Image image;
    image.width = encoded.width;
    image.height = encoded.height;
    decodeInto(encoded, nullptr, nullptr, &image);
    return image;
}

void decodeRows(const EncodedImage& encoded, RowWindow& rows) {
    if (!encoded.opaqueRowsInOrder) {
        throw HostError(cannotDecode(encoded.path, "its rows do not come in order"));
    }
    Image carried;
    decodeInto(encoded, &rows, nullptr, &carried);
}

Image readImage(const std::string& path) { return decodeImage(readEncodedImage(path)); }

ImageFormat outputFormatFor(const std::string& path) {
    const std::string extension = lowerExtension(path);
    if (extension == "png") {
        return ImageFormat::Png;
    }
    if (extension == "jpg" || extension == "jpeg") {
        return ImageFormat::Jpeg;
    }
    if (extension == "webp") {
        return ImageFormat::Webp;
    }
    if (extension == "tif" || extension == "tiff") {
        return ImageFormat::Tiff;
    }
    throw HostError("cannot write " + path + ": unsupported output extension '" + extension +
                    "' (use .png, .jpg, .jpeg, .webp, .tif or .tiff)");
}

const char* extensionFor(ImageFormat format) {
    switch (format) {
        case ImageFormat::Jpeg: return "jpg";
        case ImageFormat::Webp: return "webp";
        case ImageFormat::Tiff: return "tif";
        case ImageFormat::Png:
        case ImageFormat::Heif: break;
    }
    return "png";
}

bool formatTakesQuality(ImageFormat format) {
    return format == ImageFormat::Jpeg || format == ImageFormat::Webp;
}

ImageFormat formatFor(const std::string& path, const std::string& requested) {
    if (requested == "png" || (requested.empty() && path == "-")) {
        return ImageFormat::Png;
    }
    if (requested == "jpeg" || requested == "jpg") {
        return ImageFormat::Jpeg;
    }
    if (requested == "webp") {
        return ImageFormat::Webp;
    }
    if (requested == "tiff" || requested == "tif") {
        return ImageFormat::Tiff;
    }
    return outputFormatFor(path);
}

void writeImage(const std::string& path, const Image& image, ImageFormat format, int jpegQuality) {
    WriteSettings settings;
    settings.quality = jpegQuality;
    writeImage(
        path,
        ImageView{image.width, image.height, image.rgba.data(), &image.iccProfile, &image.exif},
        format, settings);
}

void encodeRows(const ImageView& image, ImageFormat format, const WriteSettings& settings,
                bool alpha, RowWindow& rows, OutputFile& file, const std::string& path) {
    switch (format) {
        case ImageFormat::Png: writePng(image, alpha, settings, rows, file, path); break;
        case ImageFormat::Jpeg: writeJpeg(image, settings, rows, file, path); break;
        case ImageFormat::Tiff: writeTiff(image, alpha, rows, file, path); break;
        case ImageFormat::Webp:
            throw HostError("cannot write " + path + ": WebP is encoded from a whole picture");
        case ImageFormat::Heif:
            throw HostError("cannot write " + path + ": HEIC and AVIF are read, not written");
    }
}

void writeImage(const std::string& path, const ImageView& image, ImageFormat format,
                const WriteSettings& settings) {
    OutputFile file(path);
    if (format == ImageFormat::Webp) {
        writeWebp(image, settings, file, path);
    } else {
        // The encoders only read through the window.
        WholeRows rows(const_cast<uint8_t*>(image.rgba), image.width, image.height);
        encodeRows(image, format, settings, !isOpaque(image), rows, file, path);
    }
    file.commit();
}

void writeImage(const std::string& path, const Image& image) {
    writeImage(path, image, outputFormatFor(path));
}
