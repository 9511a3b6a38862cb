// Pictures in strips: a decoder thread, an encoder thread and the worker,
// each a strip apart, over one ring of shared memory. Every wait is on the
// ring's one condition, so that a failure anywhere stops all three.
#include "PictureStrips.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "FileOutput.h"
#include "HostError.h"
#include "PictureFormat.h"

namespace {

// A failure as the ring keeps it: a HostError keeps the bound it names.
HostError asHostError(const std::exception& error) {
    const auto* hostError = dynamic_cast<const HostError*>(&error);
    return hostError != nullptr ? *hostError : HostError(error.what());
}

// A thread's last ring, kept for the next picture it takes: in a batch a
// thread's pictures mostly share their size, and memory used again is
// neither zeroed by the kernel nor faulted in once more. One a thread, and
// only while the next picture is of the same size.
thread_local std::unique_ptr<SharedBuffer> keptRing;

struct RingReturn {
    void operator()(SharedBuffer* buffer) const { keptRing.reset(buffer); }
};
using RingMemory = std::unique_ptr<SharedBuffer, RingReturn>;

RingMemory ringMemory(size_t size) {
    if (keptRing && keptRing->size() == size) {
        return RingMemory(keptRing.release());
    }
    keptRing.reset();
    return RingMemory(new SharedBuffer(size));
}

class StripRing {
public:
    StripRing(int width, int height, const StripPlan& plan)
        : width_(width),
          rowBytes_(static_cast<size_t>(width) * 4),
          rowsPerStrip_(balancedRows(height, static_cast<int>(std::clamp<size_t>(
                                                 plan.stripPixels / static_cast<size_t>(width), 1,
                                                 static_cast<size_t>(height))))),
          strips_((height + rowsPerStrip_ - 1) / rowsPerStrip_),
          height_(height),
          slots_(std::clamp(plan.slots, 1, strips_)),
          buffer_(ringMemory(static_cast<size_t>(slots_) * rowsPerStrip_ * rowBytes_)) {}

    int strips() const { return strips_; }
    int rowsIn(int strip) const { return std::min(rowsPerStrip_, height_ - strip * rowsPerStrip_); }
    size_t offsetOf(int strip) const {
        return static_cast<size_t>(strip % slots_) * rowsPerStrip_ * rowBytes_;
    }
    const SharedBuffer& buffer() const { return *buffer_; }

    // The decoder's row y: the strips above it are decoded, and its own
    // waits for its slot's last strip to be encoded.
    uint8_t* decoderRow(int y) {
        const int strip = y / rowsPerStrip_;
        std::unique_lock<std::mutex> lock(mutex_);
        if (y % rowsPerStrip_ == 0) {
            decoded_ = std::max(decoded_, strip);
            changed_.notify_all();
            changed_.wait(lock, [&] { return stopped_ || encoded_ > strip - slots_; });
        }
        return stopped_ ? nullptr : rowAt(y);
    }

    // The encoder's row y: the strips above it are written, and its own
    // waits to be rendered. A strip that is not opaque stops it all.
    uint8_t* encoderRow(int y) {
        const int strip = y / rowsPerStrip_;
        if (y % rowsPerStrip_ == 0) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                encoded_ = std::max(encoded_, strip);
                changed_.notify_all();
                changed_.wait(lock, [&] { return stopped_ || rendered_ > strip; });
                if (stopped_) {
                    return nullptr;
                }
            }
            if (checkOpacity_ && !isOpaque(ImageView{width_, rowsIn(strip), rowAt(y)})) {
                std::lock_guard<std::mutex> lock(mutex_);
                translucent_ = true;
                // A ring that holds every strip keeps them all for the
                // encoder to start again; else nothing of the picture is
                // left to write it from.
                if (!holdsWhole()) {
                    stopLocked();
                }
                return nullptr;
            }
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (y == (strips_ - 1) * rowsPerStrip_) {
            lastTaken_ = true;
            changed_.notify_all();
        }
        return stopped_ ? nullptr : rowAt(y);
    }

    // Waits for the encoder to take the last strip. True when it has, every
    // strip opaque: the picture goes in strips, the worker rendered it all
    // and nothing more is asked of it.
    bool awaitLastStripTaken() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || lastTaken_; });
        return !stopped_ && !translucent_;
    }

    // Whether no slot is ever used twice: the ring ends up holding the whole
    // rendered picture.
    bool holdsWhole() const { return strips_ <= slots_; }
    // The encoder's second pass, with an alpha channel: no strip is checked.
    void startAgainWithAlpha() { checkOpacity_ = false; }
    // A strip that is not opaque was seen, and the encoder cannot start
    // again, or the plug-in may not have strips: the picture has to go whole.
    bool needsWholePicture() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return refused_ || (translucent_ && !holdsWhole());
    }
    // The plug-in may not have strips: everything stops, nothing is written.
    void refuse() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            refused_ = true;
        }
        stopLocked();
    }
    bool stopped() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }
    // Nothing more of the picture is wanted: the decoder stops.
    void stop() {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopLocked();
    }

    void decoderDone() { advance(&decoded_); }
    void encoderDone() { advance(&encoded_); }
    void rendered(int strip) {
        const std::lock_guard<std::mutex> lock(mutex_);
        rendered_ = strip + 1;
        changed_.notify_all();
    }
    bool isDecoded(int strip) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return decoded_ > strip;
    }
    // False when the ring stopped first.
    bool awaitDecoded(int strip) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || decoded_ > strip; });
        return !stopped_;
    }

    // Stops everything; the first failure is the one kept.
    void fail(const HostError& failure) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            failure_ = failure;
        }
        stopLocked();
    }
    bool translucent() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return translucent_;
    }
    // The encoder's first pass assumes an opaque picture, as an opaque
    // input through a filter of colours gives; JPEG keeps no alpha.
    void checkOpacity(bool check) { checkOpacity_ = check; }
    std::optional<HostError> failure() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    uint8_t* rowAt(int y) const {
        return buffer_->data() + offsetOf(y / rowsPerStrip_) +
               static_cast<size_t>(y % rowsPerStrip_) * rowBytes_;
    }
    void advance(int* count) {
        const std::lock_guard<std::mutex> lock(mutex_);
        *count = strips_;
        changed_.notify_all();
    }
    void stopLocked() {
        stopped_ = true;
        changed_.notify_all();
    }

    const int width_;
    const size_t rowBytes_;
    const int rowsPerStrip_;
    const int strips_;
    const int height_;
    const int slots_;
    RingMemory buffer_;

    std::mutex mutex_;
    std::condition_variable changed_;
    int decoded_ = 0;  // strips whole in the ring, or rendered since
    int rendered_ = 0;
    int encoded_ = 0;  // strips written, their slots free again
    bool stopped_ = false;
    bool translucent_ = false;
    bool refused_ = false;
    bool lastTaken_ = false;  // by the encoder
    // Only the encoder's thread reads and writes it.
    bool checkOpacity_ = true;
    std::optional<HostError> failure_;
};

class DecoderRows final : public RowWindow {
public:
    explicit DecoderRows(StripRing& ring) : ring_(ring) {}
    uint8_t* row(int y) override { return ring_.decoderRow(y); }

private:
    StripRing& ring_;
};

class EncoderRows final : public RowWindow {
public:
    explicit EncoderRows(StripRing& ring) : ring_(ring) {}
    uint8_t* row(int y) override { return ring_.encoderRow(y); }

private:
    StripRing& ring_;
};

// The worker's part: each strip sent once it is decoded, two at most in
// flight, so that the worker has the next while the host takes one back.
// Returns the worker's failure, if it failed: that one is said even where
// the picture was to go whole anyway.
std::optional<HostError> renderStrips(PluginWorker& worker, StripRing& ring, int width,
                                      const std::string& input,
                                      const std::function<bool()>& mayGoInStrips) {
    int sent = 0;
    int answered = 0;
    try {
        // Asked while the decoder fills the ring: what it takes to find out
        // (a probe through the plug-in, say) costs no time of its own.
        if (mayGoInStrips && !mayGoInStrips()) {
            ring.refuse();
            return std::nullopt;
        }
        for (int strip = 0; strip < ring.strips(); ++strip) {
            while (answered < sent && (sent - answered >= 2 || !ring.isDecoded(strip))) {
                worker.awaitFrame();
                ring.rendered(answered++);
            }
            if (!ring.awaitDecoded(strip)) {
                break;
            }
            worker.send(ring.buffer(), ring.offsetOf(strip), width, ring.rowsIn(strip));
            ++sent;
        }
        // Every strip sent is answered, stopped or not: the worker renders
        // into the ring until it has.
        while (answered < sent) {
            worker.awaitFrame();
            ring.rendered(answered++);
        }
    } catch (const HostError& error) {
        HostError failure("cannot render " + input + ": ", error);
        ring.fail(failure);
        return failure;
    }
    return std::nullopt;
}

}  // namespace

bool rendersInStrips(const EncodedImage& encoded, const std::string& output, ImageFormat format) {
    return encoded.opaqueRowsInOrder && encoded.orientation == 1 &&
           pictureFormat(format).abilities().encodesRows && isReplacedWhole(output);
}

namespace {

// The encoder's part, into `file`: a first pass without alpha, and where a
// strip is not opaque and the ring still holds every strip, a second pass
// with it, into a fresh file.
void encodeStrips(StripRing& ring, const Image& header, const std::string& output,
                  ImageFormat format, const WriteSettings& settings,
                  std::optional<OutputFile>& file) {
    const ImageView view{header.width, header.height, nullptr, &header.iccProfile, &header.exif};
    ring.checkOpacity(pictureFormat(format).abilities().alpha);
    for (bool alpha = false;; alpha = true) {
        try {
            file.emplace(output);
            EncoderRows rows(ring);
            encodeRows(view, format, settings, alpha, rows, *file, output);
            ring.encoderDone();
            return;
        } catch (const std::exception& error) {
            if (alpha || !ring.translucent() || !ring.holdsWhole() || ring.stopped()) {
                ring.fail(asHostError(error));
                return;
            }
            file.reset();
            ring.startAgainWithAlpha();
        }
    }
}

}  // namespace

// The ring and the decoder thread filling it, with the picture they decode.
struct StripDecoding::Decoder {
    Decoder(EncodedImage picture, int width, int height, const StripPlan& plan)
        : encoded(std::move(picture)), width(width), height(height), ring(width, height, plan) {}
    // Not taken, or taken and done with: a decoder still running stops.
    ~Decoder() {
        if (thread.joinable()) {
            ring.stop();
            thread.join();
        }
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void start(const EncodedImage& picture) {
        thread = std::thread([this, &picture] {
            try {
                DecoderRows rows(ring);
                decodeRows(picture, rows);
                ring.decoderDone();
            } catch (const std::exception& error) {
                ring.fail(asHostError(error));
            }
        });
    }

    const EncodedImage encoded;  // of a decoder started ahead; else unused
    const int width;
    const int height;
    StripRing ring;
    std::thread thread;
};

StripDecoding::StripDecoding(const EncodedImage& encoded, const std::string& output,
                             ImageFormat format, bool allowed, const StripPlan& plan) {
    if (!allowed || !rendersInStrips(encoded, output, format) ||
        encoded.bytes.size() > kLargestCopiedHead) {
        return;
    }
    try {
        const Image header = decodeHeader(encoded);
        decoder_ = std::make_unique<Decoder>(encoded, header.width, header.height, plan);
        decoder_->start(decoder_->encoded);
    } catch (const std::exception&) {
        // Said again, in its turn, by whoever decodes the header next.
        decoder_.reset();
    }
}

StripDecoding::~StripDecoding() = default;

StripOutcome renderInStrips(PluginWorker& worker, const EncodedImage& encoded, const Image& header,
                            const std::string& output, ImageFormat format,
                            const WriteSettings& settings, const StripPlan& plan,
                            const std::function<bool()>& mayGoInStrips, StripDecoding* started,
                            const std::function<void()>& whenRendered) {
    std::unique_ptr<StripDecoding::Decoder> decoder =
        started != nullptr ? std::move(started->decoder_) : nullptr;
    if (decoder && (decoder->width != header.width || decoder->height != header.height)) {
        decoder.reset();
    }
    if (!decoder) {
        decoder = std::make_unique<StripDecoding::Decoder>(EncodedImage{}, header.width,
                                                           header.height, plan);
        decoder->start(encoded);
    }
    StripRing& ring = decoder->ring;
    std::optional<OutputFile> file;
    std::thread encoder([&] { encodeStrips(ring, header, output, format, settings, file); });
    const std::optional<HostError> workerFailure =
        renderStrips(worker, ring, header.width, encoded.path, mayGoInStrips);
    if (!workerFailure && whenRendered && ring.awaitLastStripTaken()) {
        whenRendered();
    }
    decoder->thread.join();
    encoder.join();
    if (ring.needsWholePicture()) {
        if (workerFailure) {
            throw *workerFailure;
        }
        return StripOutcome::NeedsWholePicture;
    }
    if (const std::optional<HostError> failure = ring.failure()) {
        throw *failure;
    }
    file->commit();
    return StripOutcome::Written;
}
