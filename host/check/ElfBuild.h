#ifndef HOST_CHECK_ELF_BUILD_H
#define HOST_CHECK_ELF_BUILD_H

#include <string>
#include <vector>

// How a shared object was linked, read from its ELF file (64-bit, either
// byte order), for the check that a plug-in is built as a host needs it.
struct ElfBuild {
    std::string soname;     // empty for none
    bool symbolic = false;  // DT_SYMBOLIC or DF_SYMBOLIC
    bool bindNow = false;   // DF_BIND_NOW or DF_1_NOW
    bool textRelocations = false;
    std::vector<std::string> exportedFunctions;  // defined, global or weak, in .dynsym
};

// Throws HostError when `path` cannot be read or is not a 64-bit ELF shared
// object with a dynamic section. Only its headers and the sections that say
// how it was linked are read, each checked against the file's size and all
// of them against one bound; a file past the bound on a plug-in's size is
// refused unread, so neither a sparse giant nor a header's claim makes the
// reader hold more than a few tens of megabytes.
ElfBuild readElfBuild(const std::string& path);

#endif  // HOST_CHECK_ELF_BUILD_H
