#ifndef HOST_PICTURE_FORMAT_H
#define HOST_PICTURE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Image.h"

class OutputFile;

// A picture format as the host knows it, all in one record: its names, how
// its first bytes are told apart and how far its header is read, its
// decoder and its encoder, and what it can do. Each format is a file of its
// own (PngCodec.cpp, JpegCodec.cpp, ...); the host finds them in one table,
// by what a file's first bytes say, by a name or by an extension, and asks
// the record rather than testing which format it is.

// The abilities of FormatAbilities as flags, for a record to name its own
// in one expression.
enum AbilityFlag : unsigned {
    kReadsTail = 1U << 0,
    kRowsInOrder = 1U << 1,
    kWrites = 1U << 2,
    kEncodesRows = 1U << 3,
    kAlpha = 1U << 4,
    kQuality = 1U << 5,
    kCompression = 1U << 6,
    kLossless = 1U << 7,
    kIccProfile = 1U << 8,
    kExif = 1U << 9,
};

// What a format can do, asked before a file is read or written.
struct FormatAbilities {
    // Its decoder reads a large file past the bytes held from a FileTail,
    // so that the file is never held whole; the others are given it whole.
    bool readsTail = false;
    // Its decoder hands the rows over top to bottom, each once, as they
    // decode; DecodedPicture::opaqueRowsInOrder says whether a file's do,
    // and are opaque.
    bool rowsInOrder = false;
    bool writes = false;  // it has an encoder
    // Its encoder takes the rows as they come, not the whole picture.
    bool encodesRows = false;
    bool alpha = false;        // an output keeps an alpha channel
    bool quality = false;      // --quality means something for it
    bool compression = false;  // its size against its time (PNG's zlib level)
    bool lossless = false;     // lossless by choice (WebP)
    bool iccProfile = false;   // an output carries the colour profile
    bool exif = false;         // an output carries the EXIF block

    FormatAbilities() = default;
    // From the flags of AbilityFlag a record names, or'ed together.
    explicit FormatAbilities(unsigned flags)
        : readsTail((flags & kReadsTail) != 0),
          rowsInOrder((flags & kRowsInOrder) != 0),
          writes((flags & kWrites) != 0),
          encodesRows((flags & kEncodesRows) != 0),
          alpha((flags & kAlpha) != 0),
          quality((flags & kQuality) != 0),
          compression((flags & kCompression) != 0),
          lossless((flags & kLossless) != 0),
          iccProfile((flags & kIccProfile) != 0),
          exif((flags & kExif) != 0) {}
};

// The first bytes of a file as a header scan reads them. have(n) is true
// when `bytes` holds at least n bytes, reading more of the file first where
// it can, no further than kPictureMetadataBytes; haveFar(n) the same up to
// kMaxPictureFileBytes, for a header that may lie anywhere in the file.
struct HeaderBytes {
    const std::vector<uint8_t>& bytes;
    std::function<bool(size_t)> have;
    std::function<bool(size_t)> haveFar;
};

// What a header declares before the body is read: the picture's size as
// stored, 0 where the header gives none (the decoder will say why).
struct DeclaredHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    // Why the file is refused before its body is read; empty when it is not.
    std::string refusal;
};

// The bytes a decoder reads: `bytes`, then, for a format that readsTail,
// what `tail` reads past them (null: `bytes` is the whole file).
struct DecodeInput {
    const std::vector<uint8_t>& bytes;
    const FileTail* tail = nullptr;
    // Whether the colour profile is wanted: a header parsed for its size
    // and orientation alone does without it.
    bool profile = true;
};

// What a decoder found besides the pixels, as the file stores it.
struct DecodedPicture {
    int width = 0;  // as stored, before any orientation turns it
    int height = 0;
    // A format's own orientation, 1 to 8 (TIFF's tag); 0: the EXIF block's.
    int orientation = 0;
    std::vector<uint8_t> iccProfile;  // empty for none, or none read
    // Why a profile the file carries was not read (damaged, over
    // kMaxColourProfileBytes); empty when it was, or there is none.
    std::string profileProblem;
    std::vector<uint8_t> exif;  // TIFF data; empty for none
    std::string exifProblem;    // as profileProblem, for the EXIF block
    // As EncodedImage::opaqueRowsInOrder.
    bool opaqueRowsInOrder = false;
};

class PictureFormat {
public:
    virtual ~PictureFormat() = default;
    PictureFormat(const PictureFormat&) = delete;
    PictureFormat& operator=(const PictureFormat&) = delete;

    ImageFormat id() const { return id_; }
    // As messages name it: "PNG"; "HEIC", "AVIF" for one reader of both.
    const std::vector<std::string>& labels() const { return labels_; }
    // What --format takes for it, the first its own: "jpeg", "jpg". None
    // for a format that is only read.
    const std::vector<std::string>& names() const { return names_; }
    // Lower case; a written file gets the first.
    const std::vector<std::string>& extensions() const { return extensions_; }
    const FormatAbilities& abilities() const { return abilities_; }

    // Whether a file that begins with `head` (kPictureHeadBytes of it, or
    // the whole file if shorter) is of this format.
    virtual bool sniff(const std::vector<uint8_t>& head) const = 0;
    // The size the header declares, read without the pixels. What `header`
    // reads may throw HostError, which goes to the caller as it is.
    virtual DeclaredHeader scanHeader(const HeaderBytes& header) const = 0;
    // Reads the header (the size, the metadata) into `picture` and, given
    // `rows`, the pixels as 8-bit RGBA, not yet turned upright, through it
    // top to bottom. Throws HostError with the reason, without the file's
    // name.
    virtual void decode(const DecodeInput& input, DecodedPicture* picture,
                        RowWindow* rows) const = 0;
    // Writes `image` into `file`, not committed: its rows from `rows`, or
    // for a format that does not encode rows, from image.rgba at once. With
    // `alpha`, a format with alpha keeps its channel. The profile and the
    // EXIF block go along where `image` has them. Throws HostError naming
    // `path`. The formats that are only read refuse.
    virtual void encode(const ImageView& image, const WriteSettings& settings, bool alpha,
                        RowWindow& rows, OutputFile& file, const std::string& path) const;

protected:
    PictureFormat(ImageFormat id, std::vector<std::string> labels, std::vector<std::string> names,
                  std::vector<std::string> extensions, FormatAbilities abilities);

private:
    ImageFormat id_;
    std::vector<std::string> labels_;
    std::vector<std::string> names_;
    std::vector<std::string> extensions_;
    FormatAbilities abilities_;
};

// Every format the host reads, in the order their first bytes are tried.
const std::vector<const PictureFormat*>& pictureFormats();

const PictureFormat& pictureFormat(ImageFormat id);

// The format whose first bytes `head` are; null for none.
const PictureFormat* sniffedFormat(const std::vector<uint8_t>& head);

// A format the host writes, by one of its names or by an extension (lower
// case); null for none.
const PictureFormat* writtenFormatNamed(const std::string& name);
const PictureFormat* writtenFormatWithExtension(const std::string& extension);
// A format the host reads, by an extension (lower case); null for none.
const PictureFormat* readFormatWithExtension(const std::string& extension);

// The names --format takes, in the table's order: "png", "jpeg", "jpg", ...
std::vector<std::string> writtenFormatNames();
// The same for --help: "png, jpeg (jpg), webp or tiff".
std::string writtenFormatNamesInWords();

// The labels of the formats read, or written, in the table's order.
std::vector<std::string> readFormatLabels();
std::vector<std::string> writtenFormatLabels();

// "a", "a or b", "a, b or c"; `last` stands before the last item.
std::string inWords(const std::vector<std::string>& items, const char* last = " or ");

#endif  // HOST_PICTURE_FORMAT_H
