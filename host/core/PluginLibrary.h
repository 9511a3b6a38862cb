#ifndef HOST_PLUGIN_LIBRARY_H
#define HOST_PLUGIN_LIBRARY_H

#include <array>
#include <string>

#include "FilterPluginTable.h"

// The twelve entries of a table by name, in the order of the record, as
// untyped pointers, for the checks that they are all there.
struct TableEntry {
    const char* name;
    const void* entry;
};
std::array<TableEntry, 12> tableEntries(const FilterPluginTable& table);

// A filter plug-in loaded at run time, as a device's filter host loads one:
// dlopen, then Create and Destroy resolved by their plain names. Nothing of
// the plug-in is linked at build time, so any library of this ABI will do.
// Its calls are named as steps (CrashReport.h); whose crashes a process
// reports is that process's to say (reportCrashesOf).
class PluginLibrary {
public:
    // `path` as the user gave it; a bare file name (no slash) is that file
    // in the current folder, never a search of the library path. Every
    // front end (filter-host, the GStreamer element) loads through here, so
    // this is the one rule they state. Throws HostError naming the file and
    // what the dynamic loader said.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const std::string& path() const { return path_; }
    void* handle() const { return handle_; }

    using CreateFunction = FilterPluginTable* (*)();
    using DestroyFunction = void (*)(FilterPluginTable*);
    CreateFunction create() const { return create_; }
    DestroyFunction destroy() const { return destroy_; }

private:
    void close();

    std::string path_;
    void* handle_ = nullptr;
    CreateFunction create_ = nullptr;
    DestroyFunction destroy_ = nullptr;
};

// One table from Create, handed to Destroy when this goes. Create queries GL,
// so the host's context must be current when this is constructed.
class PluginInstance {
public:
    enum class Validation {
        Full,  // the table must be whole before anything calls it
        None,  // taken as it comes, for the conformance check to judge
    };

    // Throws HostError when Create returns null or, with Validation::Full, a
    // table that is not whole: marker 1, all twelve entries and a filter
    // object (the table is then handed back to Destroy).
    explicit PluginInstance(const PluginLibrary& library, Validation validation = Validation::Full);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    FilterPluginTable* table() const { return table_; }

private:
    void destroy();

    const PluginLibrary& library_;
    FilterPluginTable* table_ = nullptr;
};

#endif  // HOST_PLUGIN_LIBRARY_H
