// The agent's reads of variable-size properties against an audio system that reports sizes that
// do not fit what they describe (FakeAudioSystem): a read may never be offered more room than
// the agent allocated, and a block too small for its own header is not used.
#include "FakeAudioSystem.hpp"
#include "KorvalenMicAgent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using fake::AudioSystem;
using fake::BytesOf;

// Filters the fake's log of reads, in call order, down to one object and selector. An empty result
// means no read was made, and a repeated read shows up as an extra entry.
std::vector<UInt32> OfferedSizes(AudioObjectID object, AudioObjectPropertySelector selector)
{
    std::vector<UInt32> sizes;
    for (const fake::Call& call : AudioSystem::Get().gets) {
        if (call.object == object && call.selector == selector) {
            sizes.push_back(call.size);
        }
    }
    return sizes;
}

// ---- "--calls": the process list ------------------------------------------------------------

struct CallsCase {
    // Set apart from the bytes the list really holds, which are the same 12 in each case.
    UInt32 reportedSize;
    std::vector<UInt32> offered;  // sizes offered to the list read; none when no read is made
    std::string reply;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CallsCase.
void PrintTo(const CallsCase& c, std::ostream* os) { *os << "reported " << c.reportedSize; }

class ProcessListTest : public ::testing::TestWithParam<CallsCase> {};

TEST_P(ProcessListTest, ReadsOnlyWholeIdsIntoRoomItHas)
{
    const CallsCase& c = GetParam();
    AudioSystem& system = AudioSystem::Get();
    // The fake is one shared instance: without this, reads logged by an earlier case would be
    // counted in this one.
    system.Clear();
    // Two processes that run input. The list holds more bytes than any case offers room for.
    std::vector<std::uint8_t> list;
    // Three 4-byte ids make 12 bytes, while the largest reported size, 11, has room for two whole
    // ids.
    for (const AudioObjectID id : {AudioObjectID{101}, AudioObjectID{102}, AudioObjectID{103}}) {
        const auto bytes = BytesOf(id);
        list.insert(list.end(), bytes.begin(), bytes.end());
    }
    system.Put(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal,
               {list, c.reportedSize, {}, false});
    // Process 103 gets a full set of properties as well, so its absence from a reply comes from
    // the list size and not from a property that failed to resolve.
    for (const auto& [id, pid, bundle] :
         {std::tuple{101u, 5101, "com.example.a"}, std::tuple{102u, 5102, "com.example.b"},
          std::tuple{103u, 5103, "com.example.c"}}) {
        system.Put(id, kAudioProcessPropertyIsRunningInput, kAudioObjectPropertyScopeGlobal,
                   {BytesOf(UInt32{1}), 4, {}, false});
        system.Put(id, kAudioProcessPropertyPID, kAudioObjectPropertyScopeGlobal, {BytesOf(SInt32{pid}), 4, {}, false});
        system.Put(id, kAudioProcessPropertyBundleID, kAudioObjectPropertyScopeGlobal, {{}, 0, bundle, true});
    }

    testing::internal::CaptureStdout();
    PrintCalls();
    const std::string reply = testing::internal::GetCapturedStdout();

    EXPECT_EQ(c.reply + "\n", reply);
    // Comparing whole vectors checks the number of reads along with their sizes.
    EXPECT_EQ(c.offered, OfferedSizes(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList));
}

const std::string kA = R"({"pid":5101,"bundle":"com.example.a"})";
const std::string kB = R"({"pid":5102,"bundle":"com.example.b"})";

// Sizes round down to whole 4-byte ids: 7 offers 4 and yields one process, 11 offers 8 and yields
// two, and 0 to 3 hold no id, so the list is not read.
INSTANTIATE_TEST_SUITE_P(
    ReportedSizes, ProcessListTest,
    ::testing::Values(CallsCase{0, {}, "[]"}, CallsCase{1, {}, "[]"}, CallsCase{2, {}, "[]"},
                      CallsCase{3, {}, "[]"}, CallsCase{4, {4}, "[" + kA + "]"},
                      CallsCase{6, {4}, "[" + kA + "]"}, CallsCase{7, {4}, "[" + kA + "]"},
                      CallsCase{8, {8}, "[" + kA + "," + kB + "]"},
                      CallsCase{11, {8}, "[" + kA + "," + kB + "]"}));

// ---- The output device's stream usage -------------------------------------------------------

constexpr AudioObjectID kOutput = 50;
// Offset of the first flag, 12 bytes on a 64-bit platform: an 8-byte pointer, then the 4-byte
// count.
constexpr std::size_t kHeader = offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn);

// A stream-usage block: header, then the given flags; `streams` is what its count claims.
std::vector<std::uint8_t> UsageBlock(UInt32 streams, std::vector<UInt32> flags)
{
    std::vector<std::uint8_t> block(kHeader + 4 * flags.size(), 0);
    std::memcpy(block.data() + offsetof(AudioHardwareIOProcStreamUsage, mNumberStreams), &streams, 4);
    // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
    // bytes.
    if (!flags.empty()) {
        std::memcpy(block.data() + kHeader, flags.data(), 4 * flags.size());
    }
    return block;
}

struct UsageCase {
    const char* name;
    UInt32 reportedSize;
    std::vector<std::uint8_t> block;
    bool used;                    // the block is read and written back
    std::vector<UInt32> written;  // the flags written back
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class StreamUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(StreamUsageTest, TurnsOffOnlyStreamsTheBlockHolds)
{
    const UsageCase& c = GetParam();
    AudioSystem& system = AudioSystem::Get();
    system.Clear();
    system.Put(kOutput, kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeInput,
               {c.block, c.reportedSize, {}, false});
    // The address of a local serves only as a distinct, non-null procedure id.
    int procTag = 0;
    TurnOffInputStreams(kOutput, reinterpret_cast<AudioDeviceIOProcID>(&procTag));

    const std::vector<UInt32> offered = OfferedSizes(kOutput, kAudioDevicePropertyIOProcStreamUsage);
    // Must return here: the checks below index sets[0], which does not exist when nothing was
    // written.
    if (!c.used) {
        EXPECT_TRUE(offered.empty()) << "a block smaller than its header was read";
        EXPECT_TRUE(system.sets.empty());
        return;
    }
    // One read, offered exactly the reported size: 16 for CountBeyondTheBlock, although its count
    // of 5 would need 12 + 5 × 4 = 32.
    EXPECT_EQ(std::vector<UInt32>{c.reportedSize}, offered);
    ASSERT_EQ(1u, system.sets.size());
    const fake::Call& set = system.sets[0];
    EXPECT_EQ(kAudioDevicePropertyIOProcStreamUsage, set.selector);
    // Fatal on a mismatch, because the copy below relies on this size. It also shows that the
    // block written back has not grown to match an inflated count.
    ASSERT_EQ(kHeader + 4 * c.written.size(), set.bytes.size());
    std::vector<UInt32> flags(c.written.size());
    if (!flags.empty()) {
        std::memcpy(flags.data(), set.bytes.data() + kHeader, 4 * flags.size());
    }
    EXPECT_EQ(c.written, flags);
}

// The flags cleared are the smaller of the claimed count and (size − 12) / 4. Size 16 with a count
// of 5 holds one flag, giving {0}; size 20 with a count of 1 holds two but clears only the first,
// giving {0, 1}. Size 12 is the smallest block used and is written back without flags.
INSTANTIATE_TEST_SUITE_P(
    ReportedSizes, StreamUsageTest,
    ::testing::Values(UsageCase{"Zero", 0, {}, false, {}},
                      UsageCase{"Four", 4, UsageBlock(1, {1}), false, {}},
                      UsageCase{"Eight", 8, UsageBlock(1, {1}), false, {}},
                      UsageCase{"Eleven", 11, UsageBlock(1, {1}), false, {}},
                      UsageCase{"HeaderOnly", 12, UsageBlock(0, {}), true, {}},
                      UsageCase{"TwoStreams", 20, UsageBlock(2, {1, 1}), true, {0, 0}},
                      UsageCase{"CountBeyondTheBlock", 16, UsageBlock(5, {1}), true, {0}},
                      UsageCase{"CountBelowTheBlock", 20, UsageBlock(1, {1, 1}), true, {0, 1}}),
    [](const ::testing::TestParamInfo<UsageCase>& usage) { return std::string(usage.param.name); });

}  // namespace
