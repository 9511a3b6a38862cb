// The operation table as a host sees it: libsepia.so loaded with dlopen,
// every entry reached through the table's function pointers.
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <android/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PluginTest.h"
#include "Sepia.h"

namespace {

// Tests get a table from create(), call its function pointers and compare return values,
// out-parameters and captured log lines with exact expectations. Creating a table logs the line
// below, so a test either expects that line or calls clearLog() before asserting silence. One list
// of guard cases serves two tests, which run it first against a null table and then against a copy
// whose filter is null.
const LogLine kCreatedLine{ANDROID_LOG_INFO, "PluginFilter", "Sepia object is created"};

// Asks GL directly for the value the table should report, so a context must be current. The count
// is read first because the second query writes that many integers.
int32_t glFirstBinaryFormat() {
    GLint count = 0;
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS_OES, &count);
    // With no formats the vector would be empty and formats[0] out of range.
    if (count <= 0) {
        return 0;
    }
    std::vector<GLint> formats(static_cast<size_t>(count));
    glGetIntegerv(GL_PROGRAM_BINARY_FORMATS_OES, formats.data());
    return formats[0];
}

using TableTest = PluginTest;

TEST_F(TableTest, CreateLogsAndFillsEveryField) {
    FilterPluginTable* table = create();

    EXPECT_EQ(loggedLines(), std::vector<LogLine>{kCreatedLine});
    EXPECT_EQ(table->marker, 1);
    EXPECT_EQ(table->reservedEntry, nullptr);
    EXPECT_NE(table->filter, nullptr);
    // The four bytes after the marker are alignment and stay zero.
    uint32_t padding = 1;
    // Copies bytes 4 to 7 of the table, which no named member covers. The local starts at 1, so a
    // zero can only have come from the table.
    std::memcpy(&padding, reinterpret_cast<const char*>(table) + 4, sizeof(padding));
    EXPECT_EQ(padding, 0U);
    // The twelve entries have different function types; casting them to plain pointers lets one
    // loop check them all.
    for (const void* entry :
         {reinterpret_cast<const void*>(table->getVendor),
          reinterpret_cast<const void*>(table->getName),
          reinterpret_cast<const void*>(table->isValid),
          reinterpret_cast<const void*>(table->usePrimaryProgram),
          reinterpret_cast<const void*>(table->setUniforms),
          reinterpret_cast<const void*>(table->load), reinterpret_cast<const void*>(table->draw),
          reinterpret_cast<const void*>(table->getFixedCode),
          reinterpret_cast<const void*>(table->getBinaryFormat),
          reinterpret_cast<const void*>(table->setIntOption),
          reinterpret_cast<const void*>(table->setStrOption),
          reinterpret_cast<const void*>(table->release)}) {
        EXPECT_NE(entry, nullptr);
    }
}

TEST_F(TableTest, AnswersIdentityAndOptionQueries) {
    FilterPluginTable* table = create();
    // Drops the creation line, so the empty log expected at the end speaks for the queries alone.
    clearLog();

    EXPECT_STREQ(table->getVendor(table), "QUORVEN_MOBILE");
    EXPECT_STREQ(table->getName(table), "SEPIA");
    EXPECT_EQ(table->isValid(table), 1);
    EXPECT_TRUE(table->usePrimaryProgram(table));
    EXPECT_EQ(table->getFixedCode(table), 2);
    // The cast is needed: a bare nullptr in the list would stop the compiler deducing one element
    // type.
    for (const char* name : {"strength", "", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(table->setIntOption(table, name, 7), FILTER_NOT_SUPPORTED);
        EXPECT_EQ(table->setStrOption(table, name, "value"), FILTER_NOT_SUPPORTED);
        EXPECT_EQ(table->setStrOption(table, name, nullptr), FILTER_NOT_SUPPORTED);
    }
    // Starting from a non-null pointer and 99 shows that release itself writes the null and the 0.
    uint32_t sentinel = 0;
    uint32_t* names = &sentinel;
    int32_t count = 99;
    EXPECT_EQ(table->release(table, &names, &count), FILTER_OK);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0);
    // Still a live table after all of it.
    EXPECT_EQ(table->isValid(table), 1);
    EXPECT_EQ(table->getFixedCode(table), 2);
    EXPECT_TRUE(loggedLines().empty());
}

TEST_F(TableTest, VendorComesFromTheNonVirtualMemberWhileTheVirtualOneStaysNull) {
    FilterPluginTable* table = create();
    // Through the base pointer getVendorName gives null, so the table's getVendor must take its
    // string from elsewhere.
    IFilterPlugin* base = table->filter;
    EXPECT_EQ(base->getVendorName(), nullptr);
    EXPECT_STREQ(table->getVendor(table), "QUORVEN_MOBILE");
}

TEST_F(TableTest, BinaryFormatIsTheFirstOneGlReports) {
    FilterPluginTable* table = create();
    const int32_t expected = glFirstBinaryFormat();
    // Without this check, a GL with no formats would let 0 match 0 and prove nothing.
    EXPECT_NE(expected, 0) << "Mesa reports at least one program-binary format";
    EXPECT_EQ(table->getBinaryFormat(table), expected);
}

TEST_F(TableTest, BinaryFormatIsZeroWhenCreatedWithoutACurrentContext) {
    // Only the creation runs without a context. It is current again before the query, so an answer
    // of 0 shows the format was settled at creation and not looked up on the call.
    session_.releaseCurrent();
    FilterPluginTable* table = create();
    session_.makeCurrent();

    EXPECT_EQ(table->getBinaryFormat(table), 0);
    EXPECT_EQ(loggedLines(), std::vector<LogLine>{kCreatedLine});
}

TEST_F(TableTest, TablesAreIndependent) {
    FilterPluginTable* first = create();
    FilterPluginTable* second = create();
    EXPECT_NE(first, second);
    EXPECT_NE(first->filter, second->filter);
    // Both tables share the same entry functions; what tells them apart is the table passed as the
    // first argument.
    EXPECT_EQ(first->getVendor, second->getVendor);
}

// Every entry, called without a usable filter, answers its guard value and
// logs nothing. A table whose filter is null behaves like a null table.
struct GuardCase {
    const char* entry;
    // The function pointer is read from entries while target is the argument under test, since a
    // null target has no pointers to read.
    std::function<intptr_t(const FilterPluginTable& entries, FilterPluginTable* target)> call;
    // Widened so that pointers, booleans and status codes compare alike: a null string becomes 0
    // and true becomes 1.
    intptr_t guard;
};

const std::vector<GuardCase>& guardCases() {
    // Built once, on the first call, and shared by reference. The lambdas capture nothing, so
    // reuse between tests carries no state over.
    static const std::vector<GuardCase> cases = {
        {"getVendor",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             return reinterpret_cast<intptr_t>(e.getVendor(t));
         },
         0},
        {"getName",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             return reinterpret_cast<intptr_t>(e.getName(t));
         },
         0},
        {"isValid",
         [](const FilterPluginTable& e, FilterPluginTable* t) { return intptr_t{e.isValid(t)}; },
         0},
        {"usePrimaryProgram",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             return intptr_t{e.usePrimaryProgram(t)};
         },
         1},
        {"setUniforms",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             // A valid record with a non-zero program, so the refusal can only be due to the
             // table.
             EglProgramInfo info{};
             info.program = 5;
             return intptr_t{e.setUniforms(t, &info)};
         },
         FILTER_INVALID_HANDLE},
        {"load",
         [](const FilterPluginTable& e, FilterPluginTable* t) { return intptr_t{e.load(t, true)}; },
         FILTER_INVALID_HANDLE},
        {"draw",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             return intptr_t{e.draw(t, 1, 2, true)};
         },
         FILTER_INVALID_HANDLE},
        {"getFixedCode",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             return intptr_t{e.getFixedCode(t)};
         },
         FILTER_INVALID_HANDLE},
        {"getBinaryFormat",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             return intptr_t{e.getBinaryFormat(t)};
         },
         FILTER_INVALID_HANDLE},
        {"setIntOption",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             return intptr_t{e.setIntOption(t, "x", 1)};
         },
         FILTER_INVALID_HANDLE},
        {"setStrOption",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             return intptr_t{e.setStrOption(t, "x", "y")};
         },
         FILTER_INVALID_HANDLE},
        {"release",
         [](const FilterPluginTable& e, FilterPluginTable* t) {
             uint32_t sentinel = 0;
             uint32_t* names = &sentinel;
             int32_t count = 42;
             // The result is kept until the out-parameters have been checked; a failure there is
             // reported under the caller's trace.
             const int32_t result = e.release(t, &names, &count);
             // Left exactly as they were.
             EXPECT_EQ(names, &sentinel);
             EXPECT_EQ(count, 42);
             return intptr_t{result};
         },
         FILTER_INVALID_HANDLE},
    };
    return cases;
}

TEST_F(TableTest, EveryEntryGuardsANullTable) {
    const FilterPluginTable* table = create();
    clearLog();
    for (const GuardCase& c : guardCases()) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(c.call(*table, nullptr), c.guard);
    }
    EXPECT_TRUE(loggedLines().empty());
}

TEST_F(TableTest, EveryEntryGuardsATableWithoutFilter) {
    // Copied by value, so clearing the filter here leaves the created table's own pointer in
    // place.
    FilterPluginTable withoutFilter = *create();
    withoutFilter.filter = nullptr;
    clearLog();
    for (const GuardCase& c : guardCases()) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(c.call(withoutFilter, &withoutFilter), c.guard);
    }
    EXPECT_TRUE(loggedLines().empty());
}

TEST_F(TableTest, NullRecordAndNullOutParametersAreRefused) {
    FilterPluginTable* table = create();
    clearLog();

    EXPECT_EQ(table->setUniforms(table, nullptr), FILTER_INVALID_HANDLE);
    uint32_t sentinel = 0;
    uint32_t* names = &sentinel;
    int32_t count = 42;
    // Each of these calls passes one good out-parameter beside the null one, and the good one must
    // stay untouched: count keeps 42 and names still points at sentinel.
    EXPECT_EQ(table->release(table, nullptr, &count), FILTER_INVALID_HANDLE);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(table->release(table, &names, nullptr), FILTER_INVALID_HANDLE);
    EXPECT_EQ(names, &sentinel);
    EXPECT_EQ(table->release(table, nullptr, nullptr), FILTER_INVALID_HANDLE);
    EXPECT_TRUE(loggedLines().empty());

    // The refused record did not count as the capture: the next one does.
    EglProgramInfo info{};
    info.program = 7;
    EXPECT_EQ(table->setUniforms(table, &info), FILTER_OK);
    // The accepted call logs at error priority although it returns FILTER_OK, so the level alone
    // does not mean failure.
    EXPECT_EQ(
        loggedLines(),
        (std::vector<LogLine>{{ANDROID_LOG_ERROR, "PluginFilter", "Sepia setExtUniformsGeneric"}}));
}

TEST_F(TableTest, DestroyOfNullOrOfATableWithoutFilterIsSafe) {
    library_.destroy()(nullptr);
    // Zeroed memory leaves the filter null. The table comes from the C heap because destroy takes
    // ownership and frees it, so the test must not free it again.
    auto* bare = static_cast<FilterPluginTable*>(calloc(1, sizeof(FilterPluginTable)));
    EXPECT_NE(bare, nullptr);
    library_.destroy()(bare);  // frees only the table, as valgrind confirms
    // No table was created here, so the log needs no clearing first.
    EXPECT_TRUE(loggedLines().empty());
}

}  // namespace
