#ifndef HOST_BOUNDED_READER_H
#define HOST_BOUNDED_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Image.h"

// A picture file or standard input read in steps, never past what the
// caller asks: the head first, to tell what the file is and how large its
// picture is, then no further than that picture can need. Throws HostError
// ("cannot read image ...") for a file that cannot be opened or read, or is
// a folder.
class BoundedReader {
public:
    explicit BoundedReader(const std::string& path);  // "-": standard input
    ~BoundedReader();
    BoundedReader(const BoundedReader&) = delete;
    BoundedReader& operator=(const BoundedReader&) = delete;

    // Reads until `size` bytes are there or the file ends; true when they are.
    bool fill(size_t size);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }
    // The rest of the file, to be read from where bytes() ends, no further
    // than `limit`; the reader reads no more. Null for standard input.
    std::shared_ptr<const FileTail> tail(uint64_t limit);
    // The size of a regular file; no bound otherwise.
    uint64_t regularSize() const { return regularSize_; }

private:
    static constexpr size_t kStep = size_t{1} << 16;

    void close();

    std::string path_;
    bool standardInput_;
    int fd_;
    uint64_t regularSize_ = 0;
    bool ended_ = false;
    std::vector<uint8_t> bytes_;
};

#endif  // HOST_BOUNDED_READER_H
