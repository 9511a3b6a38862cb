// EXIF through libexif: the orientation a picture is turned by, and the
// block that goes on into an output without it.
#include "Exif.h"

#include <libexif/exif-data.h>

#include <cstdlib>
#include <cstring>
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
