// The table of picture formats, and every lookup in it: what the host
// reads and writes is the list of records here, nowhere else.
#include <algorithm>
#include <utility>

#include "HostError.h"
#include "ImageCodecs.h"
#include "PictureFormat.h"

// The lists are taken by value and moved into the record, so a caller's temporaries are not copied
// again. Nothing is checked here: a format that is only read may pass no names.
PictureFormat::PictureFormat(ImageFormat id, std::vector<std::string> labels,
                             std::vector<std::string> names, std::vector<std::string> extensions,
                             FormatAbilities abilities)
    : id_(id),
      labels_(std::move(labels)),
      names_(std::move(names)),
      extensions_(std::move(extensions)),
      abilities_(abilities) {}

// The default for a record without an encoder of its own. It throws before anything reaches the
// file, and joins the labels with " and ", so that labels "HEIC" and "AVIF" give "HEIC and AVIF
// are read, not written".
void PictureFormat::encode(const ImageView& /*image*/, const WriteSettings& /*settings*/,
                           bool /*alpha*/, RowWindow& /*rows*/, OutputFile& /*file*/,
                           const std::string& path) const {
    throw HostError("cannot write " + path + ": " + inWords(labels_, " and ") +
                    " are read, not written");
}

const std::vector<const PictureFormat*>& pictureFormats() {
    // Built once, on the first call, and shared from then on. It holds addresses, so each function
    // here must return a record that outlives the table. The order counts: sniffing tries it from
    // the front, and the lists of names and labels follow it.
    static const std::vector<const PictureFormat*> formats = {
        &pngFormat(), &jpegFormat(), &webpFormat(), &tiffFormat(), &heifFormat()};
    return formats;
}

const PictureFormat& pictureFormat(ImageFormat id) {
    for (const PictureFormat* format : pictureFormats()) {
        if (format->id() == id) {
            return *format;
        }
    }
    // Every ImageFormat has its record above.
    throw HostError("no picture format of id " + std::to_string(static_cast<int>(id)));
}

const PictureFormat* sniffedFormat(const std::vector<uint8_t>& head) {
    for (const PictureFormat* format : pictureFormats()) {
        // The first record to accept the bytes wins, so where two could accept the same head, the
        // earlier one in the table is taken.
        if (format->sniff(head)) {
            return format;
        }
    }
    return nullptr;
}

namespace {

// Compares exactly, case included, which is why extensions have to arrive in lower case.
bool lists(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

const PictureFormat* writtenFormatNamed(const std::string& name) {
    for (const PictureFormat* format : pictureFormats()) {
        if (format->abilities().writes && lists(format->names(), name)) {
            return format;
        }
    }
    return nullptr;
}

const PictureFormat* writtenFormatWithExtension(const std::string& extension) {
    for (const PictureFormat* format : pictureFormats()) {
        if (format->abilities().writes && lists(format->extensions(), extension)) {
            return format;
        }
    }
    return nullptr;
}

const PictureFormat* readFormatWithExtension(const std::string& extension) {
    for (const PictureFormat* format : pictureFormats()) {
        // No test of the abilities here, unlike the written lookups: a format that is only read is
        // found too.
        if (lists(format->extensions(), extension)) {
            return format;
        }
    }
    return nullptr;
}

std::vector<std::string> writtenFormatNames() {
    std::vector<std::string> names;
    for (const PictureFormat* format : pictureFormats()) {
        if (format->abilities().writes) {
            names.insert(names.end(), format->names().begin(), format->names().end());
        }
    }
    return names;
}

std::string writtenFormatNamesInWords() {
    std::vector<std::string> formats;
    for (const PictureFormat* format : pictureFormats()) {
        const std::vector<std::string>& names = format->names();
        // The check for no names also guards front() below, which needs at least one.
        if (!format->abilities().writes || names.empty()) {
            continue;
        }
        std::string named = names.front();
        if (names.size() > 1) {
            // The names after the first go in brackets: "jpeg", "jpg" becomes "jpeg (jpg)".
            // Passing ", " as the last separator keeps "or" for between formats.
            named += " (" + inWords({names.begin() + 1, names.end()}, ", ") + ")";
        }
        formats.push_back(named);
    }
    return inWords(formats);
}

std::vector<std::string> readFormatLabels() {
    std::vector<std::string> labels;
    for (const PictureFormat* format : pictureFormats()) {
        labels.insert(labels.end(), format->labels().begin(), format->labels().end());
    }
    return labels;
}

std::vector<std::string> writtenFormatLabels() {
    std::vector<std::string> labels;
    for (const PictureFormat* format : pictureFormats()) {
        if (format->abilities().writes) {
            labels.insert(labels.end(), format->labels().begin(), format->labels().end());
        }
    }
    return labels;
}

std::string inWords(const std::vector<std::string>& items, const char* last) {
    std::string words;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            // The separator goes before an item, so a single item has none and an empty list gives
            // an empty string. With a, b, c: at i = 1, 2 is not 3, so ", "; at i = 2, 3 equals 3,
            // so `last`, giving "a, b or c". `last` must bring its own spaces.
            words += i + 1 == items.size() ? last : ", ";
        }
        words += items[i];
    }
    return words;
}
