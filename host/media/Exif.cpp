// EXIF through libexif: the orientation a picture is turned by, and the
// block that goes on into an output without it.
#include "Exif.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

const unsigned char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};

struct ExifDataUnref {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};
using ExifPointer = std::unique_ptr<ExifData, ExifDataUnref>;

bool isTiff(const std::vector<uint8_t>& tiff) {
    static const uint8_t kIntel[] = {'I', 'I', 42, 0};
    static const uint8_t kMotorola[] = {'M', 'M', 0, 42};
    return tiff.size() >= 8 && (std::memcmp(tiff.data(), kIntel, 4) == 0 ||
                                std::memcmp(tiff.data(), kMotorola, 4) == 0);
}

// libexif reads a block from its "Exif\0\0" on. Tags are kept as they
// stand: its option to follow the standard would add and mend tags, and a
// maker note it rewrote could lose what its maker put there. Tags it does
// not know stay out, as their values may be offsets that no longer hold
// once the block is laid out anew.
ExifPointer loadExif(const std::vector<uint8_t>& tiff) {
    if (!isTiff(tiff)) {
        return nullptr;
    }
    ExifPointer data(exif_data_new());
    if (data == nullptr) {
        return nullptr;
    }
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_option(data.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
    std::vector<unsigned char> block(kExifHeader, kExifHeader + sizeof(kExifHeader));
    block.insert(block.end(), tiff.begin(), tiff.end());
    exif_data_load_data(data.get(), block.data(), static_cast<unsigned int>(block.size()));
    return data;
}

std::string tooLargeToCarry() {
    return "its EXIF block is dropped: it is larger than the " + std::to_string(kMaxExifBytes) +
           " bytes an output can carry";
}

unsigned int tagCount(const ExifData* data) {
    unsigned int count = 0;
    for (const ExifContent* content : data->ifd) {
        count += content->count;
    }
    return count;
}

void removeAll(ExifContent* content) {
    while (content->count > 0) {
        exif_content_remove_entry(content, content->entries[0]);
    }
}

}  // namespace

int exifOrientation(const std::vector<uint8_t>& tiff) {
    if (tiff.size() > kMaxExifBytes) {
        return 1;
    }
    const ExifPointer data = loadExif(tiff);
    if (data == nullptr) {
        return 1;
    }
    ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components != 1) {
        return 1;
    }
    const int orientation = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

bool exifToCarry(const std::vector<uint8_t>& tiff, std::vector<uint8_t>* carried,
                 std::string* problem) {
    carried->clear();
    // Checked before libexif reads it, so that a large block costs nothing.
    if (tiff.size() > kMaxExifBytes) {
        *problem = tooLargeToCarry();
        return false;
    }
    const ExifPointer data = loadExif(tiff);
    if (data == nullptr || (tagCount(data.get()) == 0 && data->size == 0)) {
        *problem = "its EXIF block is dropped: libexif cannot read it";
        return false;
    }
    ExifEntry* orientation = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (orientation != nullptr) {
        exif_content_remove_entry(data->ifd[EXIF_IFD_0], orientation);
    }
    removeAll(data->ifd[EXIF_IFD_1]);
    // exif_data_new's allocator is calloc and free.
    std::free(data->data);
    data->data = nullptr;
    data->size = 0;
    // The pointers to the EXIF, GPS and interoperability folders are laid
    // out by libexif itself, not kept as tags: nothing else left, nothing
    // to carry.
    if (tagCount(data.get()) == 0) {
        return true;
    }
    unsigned char* saved = nullptr;
    unsigned int savedSize = 0;
    exif_data_save_data(data.get(), &saved, &savedSize);
    if (saved == nullptr || savedSize < sizeof(kExifHeader) ||
        std::memcmp(saved, kExifHeader, sizeof(kExifHeader)) != 0) {
        std::free(saved);
        *problem = "its EXIF block is dropped: libexif cannot write it again";
        return false;
    }
    carried->assign(saved + sizeof(kExifHeader), saved + savedSize);
    std::free(saved);
    if (carried->size() > kMaxExifBytes) {
        carried->clear();
        *problem = tooLargeToCarry();
        return false;
    }
    return true;
}

// --- A TIFF file's own EXIF ---------------------------------------------------
//
// Its entries are read as the file stores them and handed to libexif, which
// lays them out as a block of their own. Not through libtiff's
// TIFFReadEXIFDirectory: libtiff gives a rational as a float and a value in
// the type of its own field table, so a block rebuilt from it would not
// hold the file's values byte for byte, and tags its table lacks are lost.
// The entries as stored keep every value as it was, in the file's byte
// order, wherever in the file libtiff or a camera put the directory, and
// libexif keeps the tags it knows as it does from a JPEG's block.

namespace {

// Entries a directory may have before it is taken for damaged.
constexpr uint64_t kMaxDirectoryEntries = 4096;

// One entry of a directory: where its value's bytes are in the file.
struct StoredEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint64_t count = 0;
    uint64_t value = 0;  // offset in the file
    uint64_t size = 0;   // bytes; 0 for a type of no known size
};

// Bytes a value of TIFF type `type` takes, 0 for a type TIFF does not name.
uint64_t typeSize(uint16_t type) {
    static const uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < sizeof(kSizes) ? kSizes[type] : 0;
}

// The directories of a TIFF file as stored: classic TIFF's 12-byte entries
// and 4-byte offsets, or BigTIFF's 20-byte entries and 8-byte ones.
class StoredTiff {
public:
    explicit StoredTiff(const std::vector<uint8_t>& file)
        : file_(file),
          intel_(file[0] == 'I'),
          big_(intel_ ? file[2] == 0x2b : file[3] == 0x2b),
          offsetBytes_(big_ ? 8 : 4) {}

    ExifByteOrder order() const {
        return intel_ ? EXIF_BYTE_ORDER_INTEL : EXIF_BYTE_ORDER_MOTOROLA;
    }
    bool has(uint64_t offset, uint64_t length) const {
        return offset <= file_.size() && length <= file_.size() - offset;
    }
    uint64_t read(uint64_t offset, size_t length) const {
        uint64_t value = 0;
        for (size_t i = 0; i < length; ++i) {
            value = value << 8 | file_[intel_ ? offset + length - 1 - i : offset + i];
        }
        return value;
    }
    const uint8_t* at(uint64_t offset) const { return file_.data() + offset; }

    // 0 when the header is cut short.
    uint64_t firstDirectory() const {
        return has(0, 8 + offsetBytes_) ? read(big_ ? 8 : 4, offsetBytes_) : 0;
    }

    // The entries of the directory at `offset`; false when it lies outside
    // the file or has more entries than any real one.
    bool entries(uint64_t offset, std::vector<StoredEntry>* out) const {
        const size_t countBytes = big_ ? 8 : 2;
        const uint64_t entryBytes = big_ ? 20 : 12;
        if (offset == 0 || !has(offset, countBytes)) {
            return false;
        }
        const uint64_t count = read(offset, countBytes);
        if (count > kMaxDirectoryEntries || !has(offset + countBytes, count * entryBytes)) {
            return false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t entry = offset + countBytes + i * entryBytes;
            StoredEntry stored;
            stored.tag = static_cast<uint16_t>(read(entry, 2));
            stored.type = static_cast<uint16_t>(read(entry + 2, 2));
            stored.count = read(entry + 4, offsetBytes_);
            const uint64_t field = entry + 4 + offsetBytes_;
            // A count past any file's size is left at no size, and refused
            // by has() where the tag is kept.
            const uint64_t unit = typeSize(stored.type);
            stored.size = stored.count <= (uint64_t{1} << 40) ? stored.count * unit : UINT64_MAX;
            stored.value = stored.size <= offsetBytes_ ? field : read(field, offsetBytes_);
            out->push_back(stored);
        }
        return true;
    }

    // The directory an entry points to (a LONG, IFD, LONG8 or IFD8), 0 for
    // none.
    uint64_t pointer(const StoredEntry& entry) const {
        const uint64_t unit = typeSize(entry.type);
        const bool offsetType = entry.type == 4 || entry.type == 13 || entry.type >= 16;
        return entry.count == 1 && offsetType && has(entry.value, unit)
                   ? read(entry.value, static_cast<size_t>(unit))
                   : 0;
    }

private:
    const std::vector<uint8_t>& file_;
    bool intel_;
    bool big_;
    size_t offsetBytes_;
};

// The tags of a TIFF's first directory that are not EXIF's to carry: how
// the file stores its pixels, its orientation and profile, and the
// metadata no input carries (XMP, IPTC, Photoshop's).
bool describesTheFile(uint16_t tag) {
    static const uint16_t kTags[] = {254, 255, 256, 257, 258, 259, 262,   263,   266,  273,
                                     274, 277, 278, 279, 280, 281, 284,   317,   320,  322,
                                     323, 324, 325, 330, 338, 339, 340,   341,   347,  513,
                                     514, 529, 530, 531, 532, 700, 33723, 34377, 34675};
    return std::any_of(std::begin(kTags), std::end(kTags),
                       [tag](uint16_t known) { return tag == known; });
}

constexpr uint16_t kExifPointer = 34665;
constexpr uint16_t kGpsPointer = 34853;
constexpr uint16_t kInteroperabilityPointer = 40965;

bool isPointer(uint16_t tag) {
    return tag == kExifPointer || tag == kGpsPointer || tag == kInteroperabilityPointer;
}

// The entries kept, as libexif entries of one block.
class TiffExif {
public:
    explicit TiffExif(const StoredTiff& tiff) : tiff_(tiff), data_(exif_data_new()) {
        if (data_ != nullptr) {
            exif_data_unset_option(data_.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
            exif_data_set_option(data_.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
            exif_data_set_byte_order(data_.get(), tiff.order());
        }
    }

    // The entries of the directory at `offset` into folder `ifd`, and
    // those of the directories it points to. False with the reason in
    // `problem_`.
    bool take(uint64_t offset, ExifIfd ifd) {
        std::vector<StoredEntry> entries;
        if (!tiff_.entries(offset, &entries)) {
            problem_ = "its EXIF block is dropped: a directory of its lies outside the file";
            return false;
        }
        return std::all_of(entries.begin(), entries.end(),
                           [&](const StoredEntry& entry) { return takeEntry(entry, ifd); });
    }

    // Why take() failed.
    const std::string& problem() const { return problem_; }

    bool save(std::vector<uint8_t>* block, std::string* problem) {
        if (tagCount(data_.get()) == 0) {
            return true;
        }
        unsigned char* saved = nullptr;
        unsigned int savedSize = 0;
        exif_data_save_data(data_.get(), &saved, &savedSize);
        if (saved == nullptr || savedSize < sizeof(kExifHeader)) {
            std::free(saved);
            *problem = "its EXIF block is dropped: libexif cannot write it again";
            return false;
        }
        block->assign(saved + sizeof(kExifHeader), saved + savedSize);
        std::free(saved);
        return true;
    }

    bool ready() const { return data_ != nullptr; }

private:
    // The EXIF and GPS directories hang from the first, interoperability's
    // from EXIF's; no other pointer is followed, so the walk ends however
    // the file's directories point at each other.
    bool takeEntry(const StoredEntry& entry, ExifIfd ifd) {
        if (ifd == EXIF_IFD_0 && (entry.tag == kExifPointer || entry.tag == kGpsPointer)) {
            return take(tiff_.pointer(entry),
                        entry.tag == kExifPointer ? EXIF_IFD_EXIF : EXIF_IFD_GPS);
        }
        if (ifd == EXIF_IFD_EXIF && entry.tag == kInteroperabilityPointer) {
            return take(tiff_.pointer(entry), EXIF_IFD_INTEROPERABILITY);
        }
        // libexif lays out the pointers of the block itself.
        if (isPointer(entry.tag) || (ifd == EXIF_IFD_0 && describesTheFile(entry.tag))) {
            return true;
        }
        return add(entry, ifd);
    }

    // A tag libexif knows in `ifd`, of a type it knows, its value copied as
    // stored: the block's byte order is the file's.
    bool add(const StoredEntry& entry, ExifIfd ifd) {
        if (entry.type < EXIF_FORMAT_BYTE || entry.type > EXIF_FORMAT_DOUBLE ||
            exif_tag_get_name_in_ifd(static_cast<ExifTag>(entry.tag), ifd) == nullptr) {
            return true;
        }
        if (!tiff_.has(entry.value, entry.size)) {
            problem_ = "its EXIF block is dropped: the value of its tag " +
                       std::to_string(entry.tag) + " lies outside the file";
            return false;
        }
        bytes_ += entry.size + 12;
        if (bytes_ > kMaxExifBytes) {
            problem_ = tooLargeToCarry();
            return false;
        }
        ExifEntry* added = exif_entry_new();
        if (added == nullptr) {
            problem_ = "its EXIF block is dropped: out of memory";
            return false;
        }
        added->tag = static_cast<ExifTag>(entry.tag);
        added->format = static_cast<ExifFormat>(entry.type);
        added->components = static_cast<unsigned long>(entry.count);
        added->size = static_cast<unsigned int>(entry.size);
        // exif_entry_new's allocator is calloc and free.
        added->data = static_cast<unsigned char*>(std::malloc(std::max<uint64_t>(entry.size, 1)));
        if (added->data != nullptr) {
            std::memcpy(added->data, tiff_.at(entry.value), static_cast<size_t>(entry.size));
            exif_content_add_entry(data_->ifd[ifd], added);
        }
        exif_entry_unref(added);
        return true;
    }

    const StoredTiff& tiff_;
    ExifPointer data_;
    uint64_t bytes_ = 0;
    std::string problem_;
};

}  // namespace

bool exifFromTiffFile(const std::vector<uint8_t>& file, std::vector<uint8_t>* block,
                      std::string* problem) {
    block->clear();
    static const uint8_t kIntelBig[] = {'I', 'I', 0x2b, 0};
    static const uint8_t kMotorolaBig[] = {'M', 'M', 0, 0x2b};
    if (!isTiff(file) && !(file.size() >= 16 && (std::memcmp(file.data(), kIntelBig, 4) == 0 ||
                                                 std::memcmp(file.data(), kMotorolaBig, 4) == 0))) {
        return true;
    }
    const StoredTiff tiff(file);
    TiffExif exif(tiff);
    if (!exif.ready()) {
        *problem = "its EXIF block is dropped: out of memory";
        return false;
    }
    if (!exif.take(tiff.firstDirectory(), EXIF_IFD_0)) {
        *problem = exif.problem();
        return false;
    }
    return exif.save(block, problem);
}
