// IFilterPlugin's ABI as the library exports it: the vtable's slot order,
// the base defaults and virtual destruction.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IFilterPlugin.h"
#include "PluginLibrary.h"

namespace {

// Overrides nothing: every answer is a base default.
class BareFilter : public IFilterPlugin {};

// Itanium C++ ABI: a vtable symbol points at the offset-to-top and the type
// information; the virtual function pointers follow.
void* const* slotsOf(void* handle, const char* vtableSymbol) {
    const auto* vtable = static_cast<void* const*>(dlsym(handle, vtableSymbol));
    // A missing symbol stays null here. Adding 2 to a null pointer would give a bogus address that
    // passes the callers' ASSERT_NE checks.
    return vtable != nullptr ? vtable + 2 : nullptr;
}

// The slots, in their fixed order, of IFilterPlugin and of Sepia: the
// overridden slots point at Sepia's members, the others at the base's.
struct SlotCase {
    // Used just in the failure trace; the two symbols below carry the check.
    const char* operation;
    const char* baseSymbol;
    // The same as baseSymbol where Sepia inherits the member, as for getVersion.
    const char* sepiaSymbol;
};

// A row's index is its slot number, so the rows must stay in the order in which the header
// declares the virtuals. A virtual destructor takes two slots, D1 for destroying an object in
// place and D0 for destroying and freeing it. The names are mangled by signature, so a changed
// parameter type makes the lookup fail: in drawGLEiib the tail stands for int, int, bool, and S1_
// in setStrExtOption repeats the earlier const char*.
const std::vector<SlotCase> kSlots = {
    {"getVendorName", "_ZN13IFilterPlugin13getVendorNameEv", "_ZN13IFilterPlugin13getVendorNameEv"},
    {"getFilterName", "_ZN13IFilterPlugin13getFilterNameEv", "_ZN5Sepia13getFilterNameEv"},
    {"getVersion", "_ZN13IFilterPlugin10getVersionEv", "_ZN13IFilterPlugin10getVersionEv"},
    {"getExtFilterType", "_ZN13IFilterPlugin16getExtFilterTypeEv",
     "_ZN13IFilterPlugin16getExtFilterTypeEv"},
    {"getSupportedFormat", "_ZN13IFilterPlugin18getSupportedFormatEv",
     "_ZN13IFilterPlugin18getSupportedFormatEv"},
    {"getUsePrimaryProgram", "_ZN13IFilterPlugin20getUsePrimaryProgramEv",
     "_ZN5Sepia20getUsePrimaryProgramEv"},
    {"setIntExtOption", "_ZN13IFilterPlugin15setIntExtOptionEPKci",
     "_ZN5Sepia15setIntExtOptionEPKci"},
    {"setStrExtOption", "_ZN13IFilterPlugin15setStrExtOptionEPKcS1_",
     "_ZN5Sepia15setStrExtOptionEPKcS1_"},
    {"setExtUniformsGeneric", "_ZN13IFilterPlugin21setExtUniformsGenericER14EglProgramInfo",
     "_ZN5Sepia21setExtUniformsGenericER14EglProgramInfo"},
    {"loadGL", "_ZN13IFilterPlugin6loadGLEb", "_ZN5Sepia6loadGLEb"},
    {"drawGL", "_ZN13IFilterPlugin6drawGLEiib", "_ZN5Sepia6drawGLEiib"},
    {"complete-object destructor", "_ZN13IFilterPluginD1Ev", "_ZN5SepiaD1Ev"},
    {"deleting destructor", "_ZN13IFilterPluginD0Ev", "_ZN5SepiaD0Ev"},
};

class InterfaceTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each one has a PluginLibrary of its own, alive
    // until the test body is over.
    PluginLibrary library_{SEPIA_LIBRARY_PATH};
};

// Compares each slot's address with the one dlsym gives for the expected member. Two virtuals
// swapped in the header would leave every symbol in place but fail here, because callers reach the
// functions by slot number alone.
TEST_F(InterfaceTest, VtablesKeepTheFixedSlotOrder) {
    void* const* base = slotsOf(library_.handle(), "_ZTV13IFilterPlugin");
    void* const* sepia = slotsOf(library_.handle(), "_ZTV5Sepia");
    ASSERT_NE(base, nullptr);
    ASSERT_NE(sepia, nullptr);
    // A vtable carries no length, so the table's size is the bound: 13 rows, slots 0 to 12.
    for (size_t slot = 0; slot < kSlots.size(); ++slot) {
        const SlotCase& c = kSlots[slot];
        // The trace counts from 1 while the array counts from 0, so slot 0 is reported as "1
        // getVendorName".
        SCOPED_TRACE(std::to_string(slot + 1) + " " + c.operation);
        void* baseFunction = dlsym(library_.handle(), c.baseSymbol);
        void* sepiaFunction = dlsym(library_.handle(), c.sepiaSymbol);
        // Checked before the comparison, so that a symbol the library does not export is reported
        // as missing and not as a wrong slot.
        ASSERT_NE(baseFunction, nullptr);
        ASSERT_NE(sepiaFunction, nullptr);
        EXPECT_EQ(base[slot], baseFunction);
        EXPECT_EQ(sepia[slot], sepiaFunction);
    }
}

// The library's own base members, called through its IFilterPlugin vtable
// slots on a filter that overrides nothing.
TEST_F(InterfaceTest, BaseDefaultsAnswerSlotBySlot) {
    void* const* slots = slotsOf(library_.handle(), "_ZTV13IFilterPlugin");
    ASSERT_NE(slots, nullptr);
    BareFilter bare;
    // Just the this pointer for the calls below. The functions come from the library's vtable, not
    // from the one BareFilter gets in this binary.
    IFilterPlugin* self = &bare;
    EglProgramInfo info{};
    using StringSlot = const char* (*)(IFilterPlugin*);
    using IntSlot = int32_t (*)(IFilterPlugin*);
    using BoolSlot = bool (*)(IFilterPlugin*);
    using IntOptionSlot = int32_t (*)(IFilterPlugin*, const char*, int32_t);
    using StrOptionSlot = int32_t (*)(IFilterPlugin*, const char*, const char*);
    using UniformsSlot = int32_t (*)(IFilterPlugin*, EglProgramInfo&);
    using LoadSlot = int32_t (*)(IFilterPlugin*, bool);
    using DrawSlot = int32_t (*)(IFilterPlugin*, int32_t, int32_t, bool);

    // In the Itanium C++ ABI a member function takes this as a leading ordinary argument, which
    // lets a plain function pointer with self first call it. The indices are those of kSlots.
    // Slots 11 and 12, the destructors, are left out: bare lives on the stack, and the deleting
    // one would try to free it.
    EXPECT_EQ(reinterpret_cast<StringSlot>(slots[0])(self), nullptr);
    EXPECT_EQ(reinterpret_cast<StringSlot>(slots[1])(self), nullptr);
    EXPECT_EQ(reinterpret_cast<IntSlot>(slots[2])(self), 0);
    EXPECT_EQ(reinterpret_cast<IntSlot>(slots[3])(self), FILTER_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<IntSlot>(slots[4])(self), FILTER_NOT_SUPPORTED);
    // bool needs an alias of its own: read as int32_t, the result could include register bits that
    // the callee never set.
    EXPECT_TRUE(reinterpret_cast<BoolSlot>(slots[5])(self));
    EXPECT_EQ(reinterpret_cast<IntOptionSlot>(slots[6])(self, "x", 1), FILTER_OK);
    // The base ignores its arguments, so even a null key and value are answered with FILTER_OK.
    EXPECT_EQ(reinterpret_cast<StrOptionSlot>(slots[7])(self, nullptr, nullptr), FILTER_OK);
    EXPECT_EQ(reinterpret_cast<UniformsSlot>(slots[8])(self, info), FILTER_OK);
    // Options and uniforms are accepted by default, but loading and drawing are refused, so a
    // filter has to override both to be of use.
    EXPECT_EQ(reinterpret_cast<LoadSlot>(slots[9])(self, true), FILTER_NOT_SUPPORTED);
    EXPECT_EQ(reinterpret_cast<DrawSlot>(slots[10])(self, 1, 2, false), FILTER_NOT_SUPPORTED);
}

// The same defaults as a filter author meets them: virtual calls compiled
// against the header.
TEST(IFilterPlugin, DerivedFilterInheritsEveryDefault) {
    BareFilter bare;
    IFilterPlugin& filter = bare;
    EglProgramInfo info{};
    EXPECT_EQ(filter.getVendorName(), nullptr);
    EXPECT_EQ(filter.getFilterName(), nullptr);
    EXPECT_EQ(filter.getVersion(), 0);
    EXPECT_EQ(filter.getExtFilterType(), FILTER_NOT_SUPPORTED);
    EXPECT_EQ(filter.getSupportedFormat(), FILTER_NOT_SUPPORTED);
    EXPECT_TRUE(filter.getUsePrimaryProgram());
    EXPECT_EQ(filter.setIntExtOption("x", 1), FILTER_OK);
    EXPECT_EQ(filter.setStrExtOption("x", "y"), FILTER_OK);
    EXPECT_EQ(filter.setExtUniformsGeneric(info), FILTER_OK);
    // The flags here and in drawGL are the opposite of those in the slot test, so both values of
    // each bool meet the default.
    EXPECT_EQ(filter.loadGL(false), FILTER_NOT_SUPPORTED);
    EXPECT_EQ(filter.drawGL(0, 0, true), FILTER_NOT_SUPPORTED);
}

// Deleting through a base pointer is defined only because the destructor is virtual. The event
// list shows that the derived body runs, then the derived class's members are destroyed.
TEST(IFilterPlugin, DeletingThroughTheBaseRunsTheDerivedDestructorFirst) {
    std::vector<std::string> events;
    // Records its own destruction, which proves that Tracked is torn down whole and not just its
    // destructor body run.
    struct Member {
        std::vector<std::string>* events;
        ~Member() { events->push_back("member"); }
    };
    class Tracked : public IFilterPlugin {
    public:
        // The braces build member_ in place. A temporary Member destroyed on the way would add a
        // "member" event of its own.
        explicit Tracked(std::vector<std::string>* events) : events_(events), member_{events} {}
        ~Tracked() override { events_->push_back("derived"); }

    private:
        std::vector<std::string>* events_;
        Member member_;
    };
    IFilterPlugin* filter = new Tracked(&events);
    delete filter;
    // Comparing the whole list also catches a destructor that runs twice.
    EXPECT_EQ(events, (std::vector<std::string>{"derived", "member"}));
}

}  // namespace
