// A PNG's IDAT chunks in blocks on several threads, as pigz deflates a file:
// zlib alone keeps one core busy, and at the fastest level deflating is
// most of what writing a PNG costs.
#include "PngImageData.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "PngRowFilter.h"

namespace {

// What deflate looks back over: the window a block is primed with.
constexpr size_t kWindowBytes = 32768;
// Measured on a 1920x1080 render on 15 cores, which GL's rasteriser and
// the decoder share: 16 threads write it no sooner than 8, 4 a little later.
constexpr unsigned kMostThreads = 8;
// A chunk's length and name, then room for zlib's two bytes of head.
constexpr size_t kChunkLead = 10;
// The stream's check value and the chunk's CRC.
constexpr size_t kChunkTrail = 8;

void putBigEndian(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Measured on sepia renders of 13 of Debian's wallpaper photographs at
// zlib's level 1: no filter writes them in 0.92 of the Up filter's time
// (what this host wrote before) and 0.96 of its bytes; libpng's choice
// among all five, a row at a time, writes no fewer at that level. Higher
// levels, asked for smaller files, take libpng's choice, as they did.
std::unique_ptr<PngRowFilter> makeFilter(const PngImageLayout& layout) {
    return std::make_unique<PngRowFilter>(layout.width, layout.alpha,
                                          layout.level > kFastestPngCompression);
}

// A block's last filtered bytes, handed to the block after it.
struct Window {
    bool ready = false;
    bool failed = false;
    std::vector<uint8_t> bytes;
};

struct Block {
    int rows = 0;
    bool first = false;  // the picture's first rows: nothing above them
    bool last = false;
    // The row above the block's first, then its rows, all RGBA.
    std::vector<uint8_t> raw;
    std::vector<uint8_t> filtered;
    size_t filteredCount = 0;
    uint32_t adler = 1;
    // kChunkLead bytes, the deflated ones, kChunkTrail bytes.
    std::vector<uint8_t> chunk;
    size_t deflated = 0;
    std::shared_ptr<Window> before;  // none for the first block
    std::shared_ptr<Window> after;   // none for the last
    bool done = false;
    std::exception_ptr failure;
};

// One raw deflate stream a thread, reset for each block.
class Deflater {
public:
    explicit Deflater(int level) {
        if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Block's filtered bytes into its chunk, after `window`.
    void deflate(Block& block, const std::vector<uint8_t>* window) {
        deflateReset(&stream_);
        if (window != nullptr) {
            const size_t size = std::min(window->size(), kWindowBytes);
            deflateSetDictionary(&stream_, window->data() + window->size() - size,
                                 static_cast<uInt>(size));
        }
        // A sync flush's empty stored block and the bits before it.
        const size_t bound = deflateBound(&stream_, block.filteredCount) + 16;
        block.chunk.resize(kChunkLead + bound + kChunkTrail);
        stream_.next_in = block.filtered.data();
        stream_.avail_in = static_cast<uInt>(block.filteredCount);
        const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
        size_t written = 0;
        for (;;) {
            stream_.next_out = block.chunk.data() + kChunkLead + written;
            const size_t room = block.chunk.size() - kChunkLead - kChunkTrail - written;
            stream_.avail_out = static_cast<uInt>(room);
            const int status = ::deflate(&stream_, flush);
            written += room - stream_.avail_out;
            const bool finished = block.last ? status == Z_STREAM_END
                                             : stream_.avail_in == 0 && stream_.avail_out > 0;
            if (finished) {
                break;
            }
            if (status != Z_OK && status != Z_BUF_ERROR) {
                throw std::runtime_error("zlib failed to deflate");
            }
            block.chunk.resize(block.chunk.size() * 2);
        }
        block.deflated = written;
    }

private:
    z_stream stream_{};
};

// What each block goes through, on whichever thread takes it: filtered,
// its window handed on, then deflated after the window of the one before.
class BlockWork {
public:
    BlockWork(const PngImageLayout& layout, std::mutex& mutex, std::condition_variable& changed,
              const bool& stopping)
        : layout_(layout), mutex_(mutex), changed_(changed), stopping_(stopping) {}

    void run(Block& block, Deflater& deflater, PngRowFilter& filter) {
        const size_t rawRow = static_cast<size_t>(layout_.width) * 4;
        filter.start(block.first ? nullptr : block.raw.data());
        block.filteredCount = static_cast<size_t>(block.rows) * filter.filteredBytes();
        block.filtered.resize(block.filteredCount);
        for (int r = 0; r < block.rows; ++r) {
            filter.filter(block.raw.data() + (r + 1) * rawRow,
                          block.filtered.data() + r * filter.filteredBytes());
        }
        block.adler =
            static_cast<uint32_t>(adler32_z(1, block.filtered.data(), block.filteredCount));
        if (block.after) {
            const size_t size = std::min(block.filteredCount, kWindowBytes);
            block.after->bytes.assign(block.filtered.end() - static_cast<std::ptrdiff_t>(size),
                                      block.filtered.end());
            const std::lock_guard<std::mutex> lock(mutex_);
            block.after->ready = true;
            changed_.notify_all();
        }
        if (block.before) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return block.before->ready || stopping_; });
            if (!block.before->ready || block.before->failed) {
                throw std::runtime_error("the block before failed");
            }
        }
        // The window is written once, before `ready`: read without the lock.
        deflater.deflate(block, block.before ? &block.before->bytes : nullptr);
    }

    // A failed block still hands its window on, so that the next one does
    // not wait for it for ever.
    void fail(Block& block) {
        const std::lock_guard<std::mutex> lock(mutex_);
        block.failure = std::current_exception();
        if (block.after && !block.after->ready) {
            block.after->failed = true;
            block.after->ready = true;
        }
        changed_.notify_all();
    }

private:
    const PngImageLayout& layout_;
    std::mutex& mutex_;
    std::condition_variable& changed_;
    const bool& stopping_;
};

class ImageDataWriter {
public:
    ImageDataWriter(const PngImageLayout& layout,
                    const std::function<void(const uint8_t*, size_t)>& write)
        : layout_(layout),
          write_(write),
          filteredRow_(static_cast<size_t>(layout.width) * (layout.alpha ? 4 : 3) + 1),
          rawRow_(static_cast<size_t>(layout.width) * 4),
          rowsPerBlock_(
              static_cast<int>(std::min<size_t>((kPngBlockBytes + filteredRow_ - 1) / filteredRow_,
                                                static_cast<size_t>(layout.height)))),
          work_(layout, mutex_, changed_, stopping_) {
        const int blocks = (layout.height + rowsPerBlock_ - 1) / rowsPerBlock_;
        const unsigned threads =
            std::min({encoderThreads(layout.threads), kMostThreads, static_cast<unsigned>(blocks)});
        if (threads > 1) {
            startThreads(threads);
        }
        mostPending_ = threads_.empty() ? 1 : threads_.size() * 2 + 1;
    }
    ~ImageDataWriter() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    ImageDataWriter(const ImageDataWriter&) = delete;
    ImageDataWriter& operator=(const ImageDataWriter&) = delete;

    bool write(RowWindow& rows);

private:
    void startThreads(unsigned count);
    void serve();
    std::unique_ptr<Block> nextBlock(int firstRow, const Block* above);
    void send(std::unique_ptr<Block> block);
    void writeDone(size_t keepPending);
    void writeChunk(Block& block);

    const PngImageLayout& layout_;
    const std::function<void(const uint8_t*, size_t)>& write_;
    const size_t filteredRow_;
    const size_t rawRow_;
    const int rowsPerBlock_;
    uLong adler_ = 1;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    BlockWork work_;
    std::deque<Block*> queue_;                    // sent, not yet taken by a thread
    std::deque<std::unique_ptr<Block>> pending_;  // sent, not yet written: in order
    std::vector<std::unique_ptr<Block>> spare_;   // written, their memory kept
    size_t mostPending_ = 1;
    std::vector<std::thread> threads_;
    // For the blocks done on the writer's own thread, without threads.
    std::unique_ptr<Deflater> deflater_;
    std::unique_ptr<PngRowFilter> filter_;
};

void ImageDataWriter::startThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            break;  // as many as could be had; none: the blocks go one by one here
        }
    }
}

void ImageDataWriter::serve() {
    std::unique_ptr<Deflater> deflater;
    std::unique_ptr<PngRowFilter> filter;
    for (;;) {
        Block* block = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            block = queue_.front();
            queue_.pop_front();
        }
        try {
            if (!deflater) {
                deflater = std::make_unique<Deflater>(layout_.level);
                filter = makeFilter(layout_);
            }
            work_.run(*block, *deflater, *filter);
        } catch (...) {
            work_.fail(*block);
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        block->done = true;
        changed_.notify_all();
    }
}

std::unique_ptr<Block> ImageDataWriter::nextBlock(int firstRow, const Block* above) {
    std::unique_ptr<Block> block;
    if (spare_.empty()) {
        block = std::make_unique<Block>();
    } else {
        block = std::move(spare_.back());
        spare_.pop_back();
    }
    block->rows = std::min(rowsPerBlock_, layout_.height - firstRow);
    block->first = firstRow == 0;
    block->last = firstRow + block->rows == layout_.height;
    block->raw.resize(static_cast<size_t>(block->rows + 1) * rawRow_);
    block->done = false;
    block->failure = nullptr;
    block->before = above != nullptr ? above->after : nullptr;
    block->after = block->last ? nullptr : std::make_shared<Window>();
    if (above != nullptr) {
        // The row above this block's first is the last of the block above.
        std::copy_n(above->raw.data() + static_cast<size_t>(above->rows) * rawRow_, rawRow_,
                    block->raw.data());
    }
    return block;
}

void ImageDataWriter::send(std::unique_ptr<Block> block) {
    Block* sent = block.get();
    if (threads_.empty()) {
        if (!deflater_) {
            deflater_ = std::make_unique<Deflater>(layout_.level);
            filter_ = makeFilter(layout_);
        }
        work_.run(*sent, *deflater_, *filter_);
        sent->done = true;
        pending_.push_back(std::move(block));
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(block));
    queue_.push_back(sent);
    changed_.notify_all();
}

// Writes the blocks done, in order, until no more than `keepPending` wait.
void ImageDataWriter::writeDone(size_t keepPending) {
    while (!pending_.empty()) {
        Block& block = *pending_.front();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (pending_.size() > keepPending) {
                changed_.wait(lock, [&] { return block.done; });
            } else if (!block.done) {
                return;
            }
        }
        if (block.failure) {
            std::rethrow_exception(block.failure);
        }
        writeChunk(block);
        block.before.reset();
        block.after.reset();
        spare_.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
}

void ImageDataWriter::writeChunk(Block& block) {
    adler_ = adler32_combine(adler_, block.adler, static_cast<z_off_t>(block.filteredCount));
    uint8_t* data = block.chunk.data() + kChunkLead;
    size_t size = block.deflated;
    if (block.first) {
        // zlib's head: deflate with a 32 KB window, and the level in the
        // two bits zlib gives it.
        const int levelBits = layout_.level < 2    ? 0
                              : layout_.level < 6  ? 1
                              : layout_.level == 6 ? 2
                                                   : 3;
        const unsigned head = 0x7800U | static_cast<unsigned>(levelBits) << 6;
        data -= 2;
        size += 2;
        data[0] = static_cast<uint8_t>(head >> 8);
        data[1] = static_cast<uint8_t>((head + 31 - head % 31) & 0xff);
    }
    if (block.last) {
        putBigEndian(data + size, static_cast<uint32_t>(adler_));
        size += 4;
    }
    uint8_t* chunk = data - 8;
    putBigEndian(chunk, static_cast<uint32_t>(size));
    std::copy_n("IDAT", 4, chunk + 4);
    putBigEndian(data + size, static_cast<uint32_t>(crc32_z(0, chunk + 4, size + 4)));
    write_(chunk, size + 12);
}

bool ImageDataWriter::write(RowWindow& rows) {
    std::unique_ptr<Block> block = nextBlock(0, nullptr);
    int inBlock = 0;
    for (int y = 0; y < layout_.height; ++y) {
        const uint8_t* row = rows.row(y);
        if (row == nullptr) {
            return false;
        }
        std::copy_n(row, rawRow_, block->raw.data() + static_cast<size_t>(inBlock + 1) * rawRow_);
        if (++inBlock < block->rows) {
            continue;
        }
        std::unique_ptr<Block> next = block->last ? nullptr : nextBlock(y + 1, block.get());
        send(std::move(block));
        block = std::move(next);
        inBlock = 0;
        writeDone(mostPending_);
    }
    writeDone(0);
    return true;
}

}  // namespace

bool writePngImageData(const PngImageLayout& layout, RowWindow& rows,
                       const std::function<void(const uint8_t*, size_t)>& write) {
    ImageDataWriter writer(layout, write);
    return writer.write(rows);
}
