#include "ElfBuild.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "HostError.h"

namespace {

// What a plug-in's file may be, at most: far beyond any real one, and the
// whole file is read into memory.
constexpr size_t kLargestElf = size_t{1} << 28;

class ElfFile {
public:
    ElfFile(const std::string& path, std::vector<char> bytes)
        : path_(path), bytes_(std::move(bytes)) {
        if (bytes_.size() < sizeof(Elf64_Ehdr) ||
            std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0) {
            fail("not an ELF file");
        }
        if (bytes_[EI_CLASS] != ELFCLASS64) {
            fail("not a 64-bit ELF file");
        }
        swap_ = bytes_[EI_DATA] != (isLittleEndianHost() ? ELFDATA2LSB : ELFDATA2MSB);
    }

    template <typename T>
    T at(uint64_t offset) const {
        if (offset > bytes_.size() || sizeof(T) > bytes_.size() - offset) {
            fail("cut short");
        }
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    template <typename T>
    T number(T value) const {
        if (!swap_) {
            return value;
        }
        T swapped = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            swapped = static_cast<T>((swapped << 8) | ((value >> (8 * i)) & 0xff));
        }
        return swapped;
    }

    std::string text(uint64_t offset) const {
        if (offset >= bytes_.size()) {
            fail("a name outside the file");
        }
        const char* start = bytes_.data() + offset;
        return {start, strnlen(start, bytes_.size() - offset)};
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

    std::string path_;
    std::vector<char> bytes_;
    bool swap_ = false;
};

std::vector<Elf64_Shdr> sections(const ElfFile& elf) {
    const auto header = elf.at<Elf64_Ehdr>(0);
    std::vector<Elf64_Shdr> list;
    const uint16_t count = elf.number(header.e_shnum);
    for (uint16_t i = 0; i < count; ++i) {
        list.push_back(elf.at<Elf64_Shdr>(elf.number(header.e_shoff) +
                                          uint64_t{i} * elf.number(header.e_shentsize)));
    }
    return list;
}

void readDynamic(const ElfFile& elf, const Elf64_Shdr& dynamic, const Elf64_Shdr& strings,
                 ElfBuild* build) {
    const uint64_t entries = elf.number(dynamic.sh_size) / sizeof(Elf64_Dyn);
    for (uint64_t i = 0; i < entries; ++i) {
        const auto entry = elf.at<Elf64_Dyn>(elf.number(dynamic.sh_offset) + i * sizeof(Elf64_Dyn));
        const int64_t tag = elf.number(entry.d_tag);
        const uint64_t value = elf.number(entry.d_un.d_val);
        if (tag == DT_NULL) {
            break;
        }
        switch (tag) {
            case DT_SONAME: build->soname = elf.text(elf.number(strings.sh_offset) + value); break;
            case DT_SYMBOLIC: build->symbolic = true; break;
            case DT_BIND_NOW: build->bindNow = true; break;
            case DT_TEXTREL: build->textRelocations = true; break;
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

void readExports(const ElfFile& elf, const Elf64_Shdr& symbols, const Elf64_Shdr& strings,
                 ElfBuild* build) {
    const uint64_t count = elf.number(symbols.sh_size) / sizeof(Elf64_Sym);
    for (uint64_t i = 0; i < count; ++i) {
        const auto symbol =
            elf.at<Elf64_Sym>(elf.number(symbols.sh_offset) + i * sizeof(Elf64_Sym));
        const unsigned binding = ELF64_ST_BIND(symbol.st_info);
        if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && elf.number(symbol.st_shndx) != SHN_UNDEF &&
            (binding == STB_GLOBAL || binding == STB_WEAK) &&
            ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT) {
            build->exportedFunctions.push_back(
                elf.text(elf.number(strings.sh_offset) + elf.number(symbol.st_name)));
        }
    }
}

}  // namespace

ElfBuild readElfBuild(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw HostError("cannot read " + path + ": " + std::strerror(errno));
    }
    std::vector<char> bytes;
    char buffer[1 << 16];
    while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + file.gcount());
        if (bytes.size() > kLargestElf) {
            throw HostError("cannot read " + path + " as a shared object: larger than " +
                            std::to_string(kLargestElf) + " bytes");
        }
    }
    const ElfFile elf(path, std::move(bytes));
    const std::vector<Elf64_Shdr> list = sections(elf);
    ElfBuild build;
    bool dynamic = false;
    for (const Elf64_Shdr& section : list) {
        const uint32_t type = elf.number(section.sh_type);
        if (type != SHT_DYNAMIC && type != SHT_DYNSYM) {
            continue;
        }
        const uint32_t link = elf.number(section.sh_link);
        if (link >= list.size()) {
            elf.fail("a section links to one that is not there");
        }
        if (type == SHT_DYNAMIC) {
            dynamic = true;
            readDynamic(elf, section, list[link], &build);
        } else {
            readExports(elf, section, list[link], &build);
        }
    }
    if (!dynamic) {
        elf.fail("no dynamic section");
    }
    return build;
}
