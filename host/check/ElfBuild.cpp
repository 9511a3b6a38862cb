/*
 * Reads an ELF file's header and section headers, then gathers from its dynamic section and
 * dynamic symbol table how it was linked. readElfBuild opens the file as an ElfFile, lays a
 * Sections over it and passes each section of those two types to readDynamic or readExports, which
 * fill one ElfBuild. Bytes come in through ElfFile::read, which charges them to one running total.
 * Numbers wider than a byte stay in the file's byte order until they go through ElfFile::number. A
 * file that breaks a rule ends the reading with a HostError, so no half-filled result is returned.
 */
#include "ElfBuild.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "HostError.h"

namespace {

// What a plug-in's file may be, at most: far beyond any real one. A larger
// file is refused unread, whatever it claims to hold.
constexpr uint64_t kLargestElf = uint64_t{1} << 28;

// What is read of a file in all, at most: its header, its section headers
// and the few sections that say how it was linked (.dynamic, .dynsym and
// their string tables), which are kilobytes in a real plug-in. Whatever the
// headers claim, no more than this is ever held in memory.
constexpr uint64_t kMostRead = uint64_t{1} << 26;

// The parts of an ELF file that are read, each checked against the file's
// size and the bound on all that is read before it is allocated.
class ElfFile {
public:
    explicit ElfFile(const std::string& path) : path_(path) {
        fd_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (fd_.fd < 0 || fstat(fd_.fd, &status) != 0) {
            throw HostError("cannot read " + path + ": " + std::strerror(errno));
        }
        size_ = static_cast<uint64_t>(status.st_size);
        // The type is settled before the size is used, since st_size is a length in bytes only for
        // some kinds of file.
        if (!S_ISREG(status.st_mode)) {
            fail("not an ordinary file");
        }
        if (size_ > kLargestElf) {
            fail("larger than " + std::to_string(kLargestElf) + " bytes");
        }
        if (size_ < sizeof(Elf64_Ehdr)) {
            fail("not an ELF file");
        }
        const std::vector<char> ident = read(0, EI_NIDENT);
        if (std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0) {
            fail("not an ELF file");
        }
        if (ident[EI_CLASS] != ELFCLASS64) {
            fail("not a 64-bit ELF file");
        }
        // True when the file's byte order is not this machine's: a big-endian file on a
        // little-endian host gives ELFDATA2MSB against ELFDATA2LSB, so number() reverses. It can
        // be set this late because the ident bytes checked above are single bytes and have no
        // order.
        swap_ = ident[EI_DATA] != (isLittleEndianHost() ? ELFDATA2LSB : ELFDATA2MSB);
    }

    // `size` bytes at `offset`, which must lie in the file.
    std::vector<char> read(uint64_t offset, uint64_t size) {
        // Compared by subtraction because offset + size could wrap round for a header's huge
        // values. In a file of 1000 bytes, offset 900 leaves 100, so a size of 200 is refused.
        if (offset > size_ || size > size_ - offset) {
            fail("cut short: its headers place " + std::to_string(size) + " bytes at offset " +
                 std::to_string(offset) + ", past the end of its " + std::to_string(size_));
        }
        // read_ never passes kMostRead, so this subtraction cannot wrap. The total is not lowered
        // when a buffer is freed, so reading the same bytes again counts again.
        if (size > kMostRead - read_) {
            fail("its headers ask for more than the " + std::to_string(kMostRead) +
                 " bytes read of a plug-in's file");
        }
        read_ += size;
        std::vector<char> bytes(static_cast<size_t>(size));
        size_t done = 0;
        // pread may return fewer bytes than asked for, so it is repeated from where it stopped,
        // and an interrupted call is simply retried. A return of 0 means the file has become
        // shorter since its size was taken.
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd_.fd, bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fail(n < 0 ? std::strerror(errno) : "cut short while it was read");
            }
            done += static_cast<size_t>(n);
        }
        return bytes;
    }

    template <typename T>
    T number(T value) const {
        if (!swap_) {
            return value;
        }
        // Takes the lowest byte first and pushes it upwards: 0x1234 gives 0x34, then 0x3412.
        T swapped = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            swapped = static_cast<T>((swapped << 8) | ((value >> (8 * i)) & 0xff));
        }
        return swapped;
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw HostError("cannot read " + path_ + " as a shared object: " + why);
    }

private:
    static bool isLittleEndianHost() {
        const uint16_t one = 1;
        uint8_t first = 0;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }

    // Closed however the reading ends, a constructor that throws included.
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        // When ElfFile's constructor throws, its own destructor does not run, but members already
        // built are destroyed, and this one closes the file.
        ~Descriptor() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
    };

    std::string path_;
    Descriptor fd_;
    uint64_t size_ = 0;
    uint64_t read_ = 0;
    bool swap_ = false;
};

// Copies the value out, since an offset taken from a file need not be aligned for T. The caller
// must make sure that sizeof(T) bytes lie in `bytes` from `offset` on.
template <typename T>
T at(const std::vector<char>& bytes, uint64_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The section headers and the sections read so far, each read once (a
// string table serves both .dynamic and .dynsym).
class Sections {
public:
    explicit Sections(ElfFile& elf) : elf_(elf) {
        const std::vector<char> headerBytes = elf.read(0, sizeof(Elf64_Ehdr));
        const auto header = at<Elf64_Ehdr>(headerBytes, 0);
        const uint16_t count = elf.number(header.e_shnum);
        const uint64_t stride = elf.number(header.e_shentsize);
        // headers_ stays empty here, and readElfBuild then reports that there is no dynamic
        // section.
        if (count == 0) {
            return;
        }
        // A larger stride is accepted and its extra bytes are stepped over; a smaller one would
        // make the headers overlap.
        if (stride < sizeof(Elf64_Shdr)) {
            elf.fail("section headers of " + std::to_string(stride) + " bytes");
        }
        // The last header needs only its own 64 bytes, not a whole stride: 3 headers with a stride
        // of 80 take 2 * 80 + 64 = 224 bytes, and the last is read at 160.
        const std::vector<char> table =
            elf.read(elf.number(header.e_shoff), stride * (count - 1) + sizeof(Elf64_Shdr));
        for (uint16_t i = 0; i < count; ++i) {
            headers_.push_back(at<Elf64_Shdr>(table, i * stride));
        }
    }

    const std::vector<Elf64_Shdr>& headers() const { return headers_; }

    // The reference stays good while other sections are loaded, because a std::map does not move
    // its elements. readDynamic and readExports rely on this: they hold their section while text()
    // may load the string table.
    const std::vector<char>& contents(uint32_t index) {
        auto found = contents_.find(index);
        if (found == contents_.end()) {
            const Elf64_Shdr& section = headers_.at(index);
            found = contents_
                        .emplace(index, elf_.read(elf_.number(section.sh_offset),
                                                  elf_.number(section.sh_size)))
                        .first;
        }
        return found->second;
    }

    // A name ends at its NUL or, if there is none, at the end of the table, so strnlen never runs
    // past the buffer. An empty table fails for every offset.
    std::string text(uint32_t table, uint64_t offset) {
        const std::vector<char>& strings = contents(table);
        if (offset >= strings.size()) {
            elf_.fail("a name outside its string table");
        }
        const char* start = strings.data() + offset;
        return {start, strnlen(start, strings.size() - offset)};
    }

private:
    ElfFile& elf_;
    std::vector<Elf64_Shdr> headers_;
    std::map<uint32_t, std::vector<char>> contents_;
};

void readDynamic(const ElfFile& elf, Sections& sections, uint32_t index, uint32_t strings,
                 ElfBuild* build) {
    const std::vector<char>& bytes = sections.contents(index);
    const uint64_t entries = bytes.size() / sizeof(Elf64_Dyn);
    for (uint64_t i = 0; i < entries; ++i) {
        const auto entry = at<Elf64_Dyn>(bytes, i * sizeof(Elf64_Dyn));
        const int64_t tag = elf.number(entry.d_tag);
        const uint64_t value = elf.number(entry.d_un.d_val);
        // DT_NULL ends the list; entries after it are padding and are not read.
        if (tag == DT_NULL) {
            break;
        }
        switch (tag) {
            case DT_SONAME: build->soname = sections.text(strings, value); break;
            case DT_SYMBOLIC: build->symbolic = true; break;
            case DT_BIND_NOW: build->bindNow = true; break;
            case DT_TEXTREL: build->textRelocations = true; break;
            // A linker may state the same fact by a tag of its own, by a flag or by both, in any
            // order. Each flag is therefore or-ed in, so that an entry without the bit does not
            // clear what an earlier one set.
            case DT_FLAGS:
                build->symbolic = build->symbolic || (value & DF_SYMBOLIC) != 0;
                build->bindNow = build->bindNow || (value & DF_BIND_NOW) != 0;
                build->textRelocations = build->textRelocations || (value & DF_TEXTREL) != 0;
                break;
            case DT_FLAGS_1: build->bindNow = build->bindNow || (value & DF_1_NOW) != 0; break;
            default: break;
        }
    }
}

void readExports(const ElfFile& elf, Sections& sections, uint32_t index, uint32_t strings,
                 ElfBuild* build) {
    const std::vector<char>& bytes = sections.contents(index);
    const uint64_t count = bytes.size() / sizeof(Elf64_Sym);
    for (uint64_t i = 0; i < count; ++i) {
        const auto symbol = at<Elf64_Sym>(bytes, i * sizeof(Elf64_Sym));
        // st_info packs two values in one byte, so it needs no swapping: 0x12 is binding 1
        // (STB_GLOBAL) and type 2 (STT_FUNC).
        const unsigned binding = ELF64_ST_BIND(symbol.st_info);
        // SHN_UNDEF marks a function the file imports rather than defines. Protected, hidden and
        // internal symbols are left out too, as only default visibility counts.
        if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && elf.number(symbol.st_shndx) != SHN_UNDEF &&
            (binding == STB_GLOBAL || binding == STB_WEAK) &&
            ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT) {
            build->exportedFunctions.push_back(sections.text(strings, elf.number(symbol.st_name)));
        }
    }
}

}  // namespace

ElfBuild readElfBuild(const std::string& path) {
    ElfFile elf(path);
    // Sections keeps a reference to elf, so elf is declared first and outlives it.
    Sections sections(elf);
    const std::vector<Elf64_Shdr> list = sections.headers();
    ElfBuild build;
    bool dynamic = false;
    for (uint32_t i = 0; i < list.size(); ++i) {
        const uint32_t type = elf.number(list[i].sh_type);
        if (type != SHT_DYNAMIC && type != SHT_DYNSYM) {
            continue;
        }
        const uint32_t link = elf.number(list[i].sh_link);
        // Checked before either reader runs, since both use the link as the index of their string
        // table.
        if (link >= list.size()) {
            elf.fail("a section links to one that is not there");
        }
        if (type == SHT_DYNAMIC) {
            dynamic = true;
            readDynamic(elf, sections, i, link, &build);
        } else {
            readExports(elf, sections, i, link, &build);
        }
    }
    if (!dynamic) {
        elf.fail("no dynamic section");
    }
    return build;
}
