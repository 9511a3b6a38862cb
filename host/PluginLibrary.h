#ifndef HOST_PLUGIN_LIBRARY_H
#define HOST_PLUGIN_LIBRARY_H

#include <string>

#include "FilterPluginTable.h"

// A filter plug-in loaded at run time, as a device's filter host loads one:
// dlopen, then Create and Destroy resolved by their plain names. Nothing of
// the plug-in is linked at build time, so any library of this ABI will do.
class PluginLibrary {
public:
    // Throws HostError naming the file and what the dynamic loader said.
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
    std::string path_;
    void* handle_ = nullptr;
    CreateFunction create_ = nullptr;
    DestroyFunction destroy_ = nullptr;
};

// One table from Create, handed to Destroy when this goes. Create queries GL,
// so the host's context must be current when this is constructed.
class PluginInstance {
public:
    // Throws HostError when Create returns null.
    explicit PluginInstance(const PluginLibrary& library);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    FilterPluginTable* table() const { return table_; }

private:
    const PluginLibrary& library_;
    FilterPluginTable* table_;
};

#endif  // HOST_PLUGIN_LIBRARY_H
