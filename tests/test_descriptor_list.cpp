/*
 * Checks how a descriptor list passes its operations on to its entries, hands back their outputs,
 * deletes them and reports requests it cannot meet. Most tests fill the list with recording
 * descriptors that compute nothing and write each call, the caches they were given and their own
 * deletion into a journal. The fixture owns that journal and the caches, while lists are local to
 * the test bodies, so descriptors can still write to the journal as their list dies. The tests of
 * adding use real descriptors instead and compare the captured error text.
 */
#include <libTESK/CChannelCache.h>
#include <libTESK/CDescriptorList.h>
#include <libTESK/CFilterCache.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CScaleSpaceCache.h>

#include "AoutCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every call a descriptor receives, in the order received, with the object it was given.
struct Journal
{
    // Entries read as operation and number, such as "filters 0". Entry i here and entry i of the
    // arguments describe the same call.
    std::vector<std::string> calls;
    std::vector<std::vector<const void*>> arguments;   // the caches each call was handed
    std::vector<int> deleted;
};

// Stands in for a real descriptor. It keeps a reference to the journal and writes to it even in
// its destructor, so the journal must outlive each list that holds one.
class RecordingDescriptor : public CDescriptor
{
public:
    RecordingDescriptor(int id, Journal& journal)
        : CDescriptor(DT_Lx, -128.0, 128.0, 2.0, 16), id(id), journal(journal)
    {
    }
    ~RecordingDescriptor() override { journal.deleted.push_back(id); }

    void createRequiredFilters(CFilterCache& filterCache) override { record("filters", {&filterCache}); }
    void createRequiredScales(CScaleSpaceCache& scaleSpaceCache) override { record("scales", {&scaleSpaceCache}); }
    void createRequiredChannels(CChannelCache& channelCache) override { record("channels", {&channelCache}); }
    // Marks its output with its own number, so the caller can tell whose output sits where.
    CMatrix* apply(const CChannelCache& channelCache, const CScaleSpaceCache& scaleSpaceCache,
                   const CFilterCache& filterCache, CMatrix* output) override
    {
        // A matrix passed in changes the recorded text, so the forwarding test, which expects
        // plain "apply", also proves that applyAll hands over null.
        record(output ? "apply into given" : "apply", {&channelCache, &scaleSpaceCache, &filterCache});
        // A new matrix is made even when one was given, and the caller must delete it.
        CMatrix* result = new CMatrix(1, 1);
        result->data[0] = id;
        return result;
    }

private:
    // Both vectors grow together here and nowhere else, which keeps their indexes in step.
    void record(const char* what, std::vector<const void*> caches)
    {
        journal.calls.push_back(std::string(what) + " " + std::to_string(id));
        journal.arguments.push_back(std::move(caches));
    }

    int id;
    Journal& journal;
};

class DescriptorList : public ::testing::Test
{
public:
    DescriptorList()
        : channelCache(image), scaleSpaceCache(channelCache, filterCache)
    {
    }

    // Numbers equal positions, so the expected order can be read off the ids. The list deletes
    // what is appended, so nothing here may be freed by the test.
    void fill(CDescriptorList& list, int count)
    {
        for (int i = 0; i < count; ++i)
            list.descriptors.append(new RecordingDescriptor(i, journal));
    }

    // The order of these members matters: the channel cache is built from the image and the sample
    // cache from the channel and filter caches, so each must be declared after what it uses.
    Journal journal;
    CImage image;
    CFilterCache filterCache;
    CChannelCache channelCache;
    CScaleSpaceCache scaleSpaceCache;
};

TEST_F(DescriptorList, EmptyListDoesNothing)
{
    AoutCapture capture;
    CDescriptorList list;
    list.createAllRequiredFilters(filterCache);
    list.createAllRequiredChannels(channelCache);
    list.createAllRequiredScales(scaleSpaceCache);
    EXPECT_TRUE(list.applyAll(channelCache, scaleSpaceCache, filterCache).isEmpty());
    EXPECT_EQ(capture.str(), "");
}

// One list operation together with the record it should leave. The list is passed as const, so the
// operations have to remain callable on a const list.
struct ForwardCase
{
    const char* name;
    const char* call;   // what each descriptor records
    // Runs the list operation; returns the caches every descriptor must have been handed.
    std::function<std::vector<const void*>(const CDescriptorList&, DescriptorList&)> run;
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Forwarding : public DescriptorList, public ::testing::WithParamInterface<ForwardCase>
{
};

TEST_P(Forwarding, ReachesEveryDescriptorFirstToLastWithTheGivenCache)
{
    const ForwardCase& tc = GetParam();
    CDescriptorList list;
    fill(list, 3);
    // The fixture passes itself because the lambdas capture nothing and still need its caches.
    const std::vector<const void*> caches = tc.run(list, *this);
    const std::string call = tc.call;
    EXPECT_EQ(journal.calls, (std::vector<std::string>{call + " 0", call + " 1", call + " 2"}));
    // Addresses are compared, not contents: each descriptor must get the very objects passed to
    // the list, in the same argument order. For apply that is channels, samples, filters, three
    // times over.
    EXPECT_EQ(journal.arguments, (std::vector<std::vector<const void*>>{caches, caches, caches}));
    EXPECT_TRUE(journal.deleted.empty());
}

INSTANTIATE_TEST_SUITE_P(
    DescriptorList, Forwarding,
    ::testing::Values(
        ForwardCase{"Filters", "filters",
                    [](const CDescriptorList& list, DescriptorList& f) -> std::vector<const void*> {
                        list.createAllRequiredFilters(f.filterCache);
                        return {&f.filterCache};
                    }},
        ForwardCase{"Channels", "channels",
                    [](const CDescriptorList& list, DescriptorList& f) -> std::vector<const void*> {
                        list.createAllRequiredChannels(f.channelCache);
                        return {&f.channelCache};
                    }},
        ForwardCase{"Scales", "scales",
                    [](const CDescriptorList& list, DescriptorList& f) -> std::vector<const void*> {
                        list.createAllRequiredScales(f.scaleSpaceCache);
                        return {&f.scaleSpaceCache};
                    }},
        ForwardCase{"ApplyWithoutOutputMatrix", "apply",
                    [](const CDescriptorList& list, DescriptorList& f) -> std::vector<const void*> {
                        // The outputs belong to the caller, and this case needs only the calls, so
                        // they are freed at once.
                        for (CMatrix* m : list.applyAll(f.channelCache, f.scaleSpaceCache, f.filterCache))
                            delete m;
                        return {&f.channelCache, &f.scaleSpaceCache, &f.filterCache};
                    }}),
    [](const ::testing::TestParamInfo<ForwardCase>& info) { return std::string(info.param.name); });

TEST_F(DescriptorList, ApplyAllReturnsOneNewOutputPerDescriptorInListOrder)
{
    CDescriptorList list;
    fill(list, 4);
    QList<CMatrix*> outputs = list.applyAll(channelCache, scaleSpaceCache, filterCache);
    ASSERT_EQ(outputs.size(), 4);
    for (int i = 0; i < outputs.size(); ++i) {
        ASSERT_NE(outputs[i], nullptr);
        EXPECT_EQ(outputs[i]->data[0], double(i));
        // Compares each output with the earlier ones, six pairs for four outputs. A matrix shared
        // between descriptors would also be deleted twice below.
        for (int j = 0; j < i; ++j)
            EXPECT_NE(outputs[i], outputs[j]);
    }
    for (CMatrix* m : outputs)
        delete m;
}

// `descriptors` is public: a null entry appended directly is passed over, and keeps its place in
// the outputs so that every other output stays at its descriptor's position.
TEST_F(DescriptorList, NullEntryAppendedDirectlyIsPassedOver)
{
    CDescriptorList list;
    // The ids are 0 and 2 to match the positions around the null entry, so the marks in the
    // outputs can be compared with their indexes.
    list.descriptors.append(new RecordingDescriptor(0, journal));
    list.descriptors.append(nullptr);
    list.descriptors.append(new RecordingDescriptor(2, journal));
    AoutCapture capture;
    list.createAllRequiredFilters(filterCache);
    list.createAllRequiredChannels(channelCache);
    list.createAllRequiredScales(scaleSpaceCache);
    QList<CMatrix*> outputs = list.applyAll(channelCache, scaleSpaceCache, filterCache);
    // Each operation makes a full pass over the list before the next one starts, and position 1
    // leaves no record in any pass.
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"filters 0", "filters 2", "channels 0", "channels 2",
                                                       "scales 0", "scales 2", "apply 0", "apply 2"}));
    ASSERT_EQ(outputs.size(), 3);
    ASSERT_NE(outputs[0], nullptr);
    EXPECT_EQ(outputs[0]->data[0], 0.0);
    EXPECT_EQ(outputs[1], nullptr);
    ASSERT_NE(outputs[2], nullptr);
    EXPECT_EQ(outputs[2]->data[0], 2.0);
    EXPECT_EQ(capture.str(), "");
    // The null output at position 1 needs no test here, since deleting a null pointer does
    // nothing.
    for (CMatrix* m : outputs)
        delete m;
}

TEST_F(DescriptorList, DestructionDeletesEachDescriptorOnceFirstToLast)
{
    {
        // The inner block ends the life of the list before the checks, while the journal lives on
        // in the fixture.
        CDescriptorList list;
        fill(list, 3);
        list.createAllRequiredFilters(filterCache);
    }
    EXPECT_EQ(journal.deleted, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(journal.calls.size(), 3u);   // destruction calls no operation
}

// Uses both overloads, by name and by type, on one list to show that they append to the same
// sequence.
TEST(DescriptorListAdd, KnownNamesAndKindsAppendInOrderSilently)
{
    AoutCapture capture;
    CDescriptorList list;
    list.addDescriptor("Lx", 2.0, 16);
    list.addDescriptor(DT_Lyy, 4.5, 8);
    list.addDescriptor("L", 1.0, 3);
    EXPECT_EQ(capture.str(), "");
    ASSERT_EQ(list.descriptors.size(), 3);
    EXPECT_EQ(list.descriptors[0]->type, DT_Lx);
    EXPECT_EQ(list.descriptors[0]->scale, 2.0);
    EXPECT_EQ(list.descriptors[0]->bins, 16);
    EXPECT_EQ(list.descriptors[1]->type, DT_Lyy);
    EXPECT_EQ(list.descriptors[1]->scale, 4.5);
    EXPECT_EQ(list.descriptors[1]->bins, 8);
    EXPECT_EQ(list.descriptors[2]->type, DT_L);
}

// One request the list must refuse, with the complete text expected for it, line end included.
struct UnknownCase
{
    const char* name;
    std::function<void(CDescriptorList&)> add;
    const char* message;
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class UnknownDescriptor : public ::testing::TestWithParam<UnknownCase>
{
};

TEST_P(UnknownDescriptor, AppendsNothingAndNamesWhatWasAsked)
{
    const UnknownCase& tc = GetParam();
    CDescriptorList list;
    // A valid entry is present beforehand, so the test can tell that a refused request neither
    // removes nor replaces what is there.
    list.addDescriptor("Ly", 2.0, 16);
    CDescriptor* first = list.descriptors[0];
    // Capturing starts after the valid addition, so the text compared comes from the refused
    // request alone.
    AoutCapture capture;
    tc.add(list);
    EXPECT_EQ(capture.str(), tc.message);
    ASSERT_EQ(list.descriptors.size(), 1);
    EXPECT_EQ(list.descriptors[0], first);
}

// Requests by name quote the text exactly as given, so the trailing blank in 'Lx ' stays visible;
// requests by type report the number.
INSTANTIATE_TEST_SUITE_P(
    DescriptorList, UnknownDescriptor,
    ::testing::Values(
        UnknownCase{"WrongCase", [](CDescriptorList& l) { l.addDescriptor("lx", 2.0, 16); },
                    "ERROR: Unknown descriptor 'lx'\n"},
        UnknownCase{"TrailingBlank", [](CDescriptorList& l) { l.addDescriptor("Lx ", 2.0, 16); },
                    "ERROR: Unknown descriptor 'Lx '\n"},
        UnknownCase{"EmptyName", [](CDescriptorList& l) { l.addDescriptor(QString(), 2.0, 16); },
                    "ERROR: Unknown descriptor ''\n"},
        UnknownCase{"OtherName", [](CDescriptorList& l) { l.addDescriptor("Lyx", 2.0, 16); },
                    "ERROR: Unknown descriptor 'Lyx'\n"},
        UnknownCase{"TypeZero", [](CDescriptorList& l) { l.addDescriptor(static_cast<DescriptorType>(0), 2.0, 16); },
                    "ERROR: Unknown descriptor type 0\n"},
        UnknownCase{"TypeSeven", [](CDescriptorList& l) { l.addDescriptor(static_cast<DescriptorType>(7), 2.0, 16); },
                    "ERROR: Unknown descriptor type 7\n"}),
    [](const ::testing::TestParamInfo<UnknownCase>& info) { return std::string(info.param.name); });

} // namespace
