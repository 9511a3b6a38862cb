// A JPEG's strips compressed on several threads and spliced into one scan,
// as PngImageData.cpp deflates a PNG's blocks: libjpeg alone keeps one core
// busy. Measured on a 4000x3000 photograph on 15 cores: 32 ms in one pass,
// 8 ms in strips on 8 threads from a picture in memory; rendered in strips,
// only what comes after the last rows are back from GL counts, and that is
// now the last strip or two.
#include "JpegStrips.h"

#include "JpegStruct.h"
// After jpeglib.h, which it needs.
#include <jerror.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "ImageCodecs.h"

namespace {

// As many as PNG's blocks take, for the same rasteriser beside them.
constexpr unsigned kMostThreads = 8;
// MCU rows a strip: as many as there are restart markers' numbers, RST0 to
// RST7, so that the marker after the picture's MCU row g is RST(g mod 8)
// in every strip's own numbering too, and the one between two strips RST7.
constexpr int kMcuRowsPerStrip = 8;
constexpr uint8_t kRst7 = JPEG_RST0 + 7;
// What a strip's JPEG starts with, grown from there as it fills.
constexpr size_t kFirstSinkBytes = size_t{64} << 10;

// A strip's JPEG, written into `bytes`, the caller's.
struct MemorySink {
    jpeg_destination_mgr manager;
    std::vector<uint8_t>* bytes;
    bool outOfMemory;
};

// Grows the strip's bytes to `size`, or fails by longjmp as libjpeg's own
// allocations do.
void growSink(j_compress_ptr cinfo, size_t size) {
    auto* sink = reinterpret_cast<MemorySink*>(cinfo->dest);
    try {
        sink->bytes->resize(size);
    } catch (const std::bad_alloc&) {
        sink->outOfMemory = true;
    }
    // Out of the handler first: a longjmp from inside it would leave the
    // exception caught for ever.
    if (sink->outOfMemory) {
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    }
}

void memorySinkStart(j_compress_ptr cinfo) {
    auto* sink = reinterpret_cast<MemorySink*>(cinfo->dest);
    // A strip's bytes from before are overwritten, their room kept.
    growSink(cinfo, std::max(sink->bytes->capacity(), kFirstSinkBytes));
    sink->manager.next_output_byte = sink->bytes->data();
    sink->manager.free_in_buffer = sink->bytes->size();
}

boolean memorySinkFull(j_compress_ptr cinfo) {
    auto* sink = reinterpret_cast<MemorySink*>(cinfo->dest);
    const size_t used = sink->bytes->size();
    growSink(cinfo, used * 2);
    sink->manager.next_output_byte = sink->bytes->data() + used;
    sink->manager.free_in_buffer = sink->bytes->size() - used;
    return TRUE;
}

void memorySinkEnd(j_compress_ptr cinfo) {
    auto* sink = reinterpret_cast<MemorySink*>(cinfo->dest);
    sink->bytes->resize(sink->bytes->size() - sink->manager.free_in_buffer);
}

MemorySink memorySink() {
    MemorySink sink{};
    sink.manager.init_destination = memorySinkStart;
    sink.manager.empty_output_buffer = memorySinkFull;
    sink.manager.term_destination = memorySinkEnd;
    return sink;
}

// Where a strip's JPEG is cut, by offset: its frame header, whose height
// the first strip's header takes from the picture, and the entropy-coded
// data of its one scan, from the end of the SOS segment to the EOI.
struct StripParts {
    size_t frame = 0;  // the SOF0 marker
    size_t scan = 0;   // the first byte past the SOS segment
    size_t end = 0;    // the EOI marker, the last two bytes
};

// Walks the markers up to the scan by their lengths: a header's segments
// may hold any byte, and the scan holds 0xFF 0x00 stuffing and restart
// markers, so no byte is searched for.
bool findParts(const std::vector<uint8_t>& jpeg, StripParts* parts) {
    const size_t size = jpeg.size();
    if (size < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) {  // SOI
        return false;
    }
    bool framed = false;
    for (size_t at = 2; at + 4 <= size;) {
        if (jpeg[at] != 0xff) {
            return false;
        }
        const uint8_t marker = jpeg[at + 1];
        const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > size) {
            return false;
        }
        if (marker == 0xc0 && length >= 8) {  // SOF0: precision, height, width, ...
            parts->frame = at;
            framed = true;
        }
        if (marker == 0xda) {  // SOS
            parts->scan = at + 2 + length;
            parts->end = size - 2;
            return framed && parts->scan <= parts->end && jpeg[size - 2] == 0xff &&
                   jpeg[size - 1] == JPEG_EOI;
        }
        at += 2 + length;
    }
    return false;
}

struct Strip {
    int rows = 0;
    bool first = false;               // carries the header and the metadata
    bool last = false;                // ends the file
    std::vector<uint8_t> raw;         // its RGBA rows, until it is compressed
    const uint8_t* pixels = nullptr;  // its first row: in `raw`, or the window's own
    std::vector<uint8_t> jpeg;
    StripParts parts;
    bool done = false;
    bool failed = false;  // in libjpeg, for `reason`
    char reason[kCodecMessageSize] = {};
    std::exception_ptr failure;
};

// `sink` is the caller's: nothing that changes after the setjmp lives in
// this frame but the codec's own state.
bool compressStrip(const JpegLayout& layout, Strip& strip, MemorySink* sink, char* reason) {
    JpegStruct<jpeg_compress_struct> jpeg;
    JpegFailure& failure = jpeg.failure();
    if (setjmp(failure.jump) != 0) {
        std::snprintf(reason, kCodecMessageSize, "%s", failure.message);
        return false;
    }
    j_compress_ptr cinfo = jpeg.get();
    jpeg_create_compress(cinfo);
    cinfo->dest = &sink->manager;
    setUpJpegCompressor(cinfo, layout.width, strip.rows, layout.quality);
    cinfo->restart_in_rows = 1;
    jpeg_start_compress(cinfo, TRUE);
    if (strip.first) {
        writeJpegMetadata(cinfo, layout.app1, layout.iccProfile);
    }
    const size_t rowBytes = static_cast<size_t>(layout.width) * 4;
    while (cinfo->next_scanline < cinfo->image_height) {
        // libjpeg reads the rows and never writes them.
        auto* row = const_cast<JSAMPROW>(strip.pixels + cinfo->next_scanline * rowBytes);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

// Rows a strip, of a compressor set up as the strips' are; 0 with
// libjpeg's reason when it cannot set one up.
int stripRowsAt(int quality, char* reason) {
    JpegStruct<jpeg_compress_struct> jpeg;
    JpegFailure& failure = jpeg.failure();
    if (setjmp(failure.jump) != 0) {
        std::snprintf(reason, kCodecMessageSize, "%s", failure.message);
        return 0;
    }
    j_compress_ptr cinfo = jpeg.get();
    jpeg_create_compress(cinfo);
    setUpJpegCompressor(cinfo, DCTSIZE, DCTSIZE, quality);
    int mostSampled = 1;
    for (int c = 0; c < cinfo->num_components; ++c) {
        mostSampled = std::max(mostSampled, cinfo->comp_info[c].v_samp_factor);
    }
    return mostSampled * DCTSIZE * kMcuRowsPerStrip;
}

class StripWriter {
public:
    StripWriter(const JpegLayout& layout, int stripRows,
                const std::function<void(const uint8_t*, size_t)>& write)
        : layout_(layout),
          write_(write),
          rowBytes_(static_cast<size_t>(layout.width) * 4),
          stripRows_(stripRows) {
        const int strips = (layout.height + stripRows - 1) / stripRows;
        const unsigned threads =
            std::min({encoderThreads(layout.threads), kMostThreads, static_cast<unsigned>(strips)});
        if (threads > 1) {
            startThreads(threads);
        }
        mostPending_ = threads_.empty() ? 1 : threads_.size() * 2 + 1;
        // Rows of every strip pending, and of the one being filled: handed
        // back without a reallocation, under the lock.
        spareRaw_.reserve(mostPending_ + 2);
    }
    ~StripWriter() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    StripWriter(const StripWriter&) = delete;
    StripWriter& operator=(const StripWriter&) = delete;

    bool write(RowWindow& rows, std::string* reason);

private:
    void startThreads(unsigned count);
    void serve();
    void compress(Strip& strip, MemorySink& sink);
    void finish(Strip& strip);
    std::unique_ptr<Strip> nextStrip(int firstRow);
    void send(std::unique_ptr<Strip> strip);
    bool writeDone(size_t keepPending, std::string* reason);
    void writeStrip(Strip& strip);

    const JpegLayout& layout_;
    const std::function<void(const uint8_t*, size_t)>& write_;
    const size_t rowBytes_;
    const int stripRows_;
    // The window's whole picture, when it holds one: its strips are
    // compressed where they are, never copied.
    const uint8_t* whole_ = nullptr;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Strip*> queue_;                    // sent, not yet taken by a thread
    std::deque<std::unique_ptr<Strip>> pending_;  // sent, not yet written: in order
    std::vector<std::unique_ptr<Strip>> spare_;   // written, their JPEG's memory kept
    // Rows of strips compressed, for the strips to come: only those not
    // yet compressed hold rows of their own.
    std::vector<std::vector<uint8_t>> spareRaw_;
    size_t mostPending_ = 1;
    std::vector<std::thread> threads_;
};

void StripWriter::startThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            break;  // as many as could be had; none: the strips go one by one here
        }
    }
}

void StripWriter::serve() {
    MemorySink sink = memorySink();
    for (;;) {
        Strip* strip = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            strip = queue_.front();
            queue_.pop_front();
        }
        compress(*strip, sink);
        finish(*strip);
    }
}

void StripWriter::compress(Strip& strip, MemorySink& sink) {
    try {
        sink.bytes = &strip.jpeg;
        sink.outOfMemory = false;
        if (!compressStrip(layout_, strip, &sink, strip.reason)) {
            strip.failed = true;
        } else if (!findParts(strip.jpeg, &strip.parts)) {
            strip.failed = true;
            std::snprintf(strip.reason, sizeof(strip.reason),
                          "libjpeg wrote a strip whose scan cannot be found");
        }
    } catch (...) {
        strip.failure = std::current_exception();
    }
}

// The strip's rows go to the strips to come, and the writer is told.
void StripWriter::finish(Strip& strip) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Within the room reserved, which never throws; past it, freed.
    if (!strip.raw.empty() && spareRaw_.size() < spareRaw_.capacity()) {
        spareRaw_.push_back(std::move(strip.raw));
    }
    strip.raw = {};
    strip.done = true;
    changed_.notify_all();
}

std::unique_ptr<Strip> StripWriter::nextStrip(int firstRow) {
    std::unique_ptr<Strip> strip;
    if (spare_.empty()) {
        strip = std::make_unique<Strip>();
    } else {
        strip = std::move(spare_.back());
        spare_.pop_back();
    }
    strip->rows = std::min(stripRows_, layout_.height - firstRow);
    strip->first = firstRow == 0;
    strip->last = firstRow + strip->rows == layout_.height;
    strip->done = false;
    strip->failed = false;
    strip->failure = nullptr;
    if (whole_ != nullptr) {
        strip->pixels = whole_ + static_cast<size_t>(firstRow) * rowBytes_;
        return strip;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!spareRaw_.empty()) {
            strip->raw = std::move(spareRaw_.back());
            spareRaw_.pop_back();
        }
    }
    strip->raw.resize(static_cast<size_t>(strip->rows) * rowBytes_);
    strip->pixels = strip->raw.data();
    return strip;
}

void StripWriter::send(std::unique_ptr<Strip> strip) {
    Strip* sent = strip.get();
    if (threads_.empty()) {
        pending_.push_back(std::move(strip));
        MemorySink sink = memorySink();
        compress(*sent, sink);
        finish(*sent);
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(strip));
    queue_.push_back(sent);
    changed_.notify_all();
}

// Writes the strips done, in order, until no more than `keepPending` wait.
bool StripWriter::writeDone(size_t keepPending, std::string* reason) {
    while (!pending_.empty()) {
        Strip& strip = *pending_.front();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (pending_.size() > keepPending) {
                changed_.wait(lock, [&] { return strip.done; });
            } else if (!strip.done) {
                return true;
            }
        }
        if (strip.failure) {
            std::rethrow_exception(strip.failure);
        }
        if (strip.failed) {
            *reason = strip.reason;
            return false;
        }
        writeStrip(strip);
        spare_.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    return true;
}

void StripWriter::writeStrip(Strip& strip) {
    uint8_t* bytes = strip.jpeg.data();
    const StripParts& parts = strip.parts;
    size_t from = 0;
    if (strip.first) {
        // SOF0's height, after its marker, length and precision.
        bytes[parts.frame + 5] = static_cast<uint8_t>(layout_.height >> 8);
        bytes[parts.frame + 6] = static_cast<uint8_t>(layout_.height);
    } else {
        // The last two bytes of the strip's own SOS segment, dropped with
        // it, make room for the marker between two strips.
        from = parts.scan - 2;
        bytes[from] = 0xff;
        bytes[from + 1] = kRst7;
    }
    const size_t to = strip.last ? parts.end + 2 : parts.end;
    write_(bytes + from, to - from);
}

bool StripWriter::write(RowWindow& rows, std::string* reason) {
    whole_ = rows.whole();
    std::unique_ptr<Strip> strip;
    int inStrip = 0;
    for (int y = 0; y < layout_.height; ++y) {
        const uint8_t* row = rows.row(y);
        if (row == nullptr) {
            *reason = "stopped";
            return false;
        }
        // Once the strips written have handed their rows back.
        if (!strip) {
            strip = nextStrip(y);
        }
        if (whole_ == nullptr) {
            std::copy_n(row, rowBytes_,
                        strip->raw.data() + static_cast<size_t>(inStrip) * rowBytes_);
        }
        if (++inStrip < strip->rows) {
            continue;
        }
        send(std::exchange(strip, nullptr));
        inStrip = 0;
        if (!writeDone(mostPending_, reason)) {
            return false;
        }
    }
    return writeDone(0, reason);
}

}  // namespace

int jpegStripRows(int quality) {
    char reason[kCodecMessageSize] = {};
    return stripRowsAt(quality, reason);
}

bool writesJpegInStrips(const JpegLayout& layout) {
    if (encoderThreads(layout.threads) < 2 || layout.width > JPEG_MAX_DIMENSION ||
        layout.height > JPEG_MAX_DIMENSION) {
        return false;
    }
    const int rows = jpegStripRows(layout.quality);
    return rows > 0 && layout.height > rows;
}

bool writeJpegStrips(const JpegLayout& layout, RowWindow& rows,
                     const std::function<void(const uint8_t*, size_t)>& write,
                     std::string* reason) {
    char failure[kCodecMessageSize] = {};
    const int stripRows = stripRowsAt(layout.quality, failure);
    if (stripRows == 0) {
        *reason = failure;
        return false;
    }
    StripWriter writer(layout, stripRows, write);
    return writer.write(rows, reason);
}
