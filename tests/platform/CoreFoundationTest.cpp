/*
 * Exercises the rules of CoreFoundation objects, which are reference counts, constants and
 * equality, and the strings, UUIDs and URLs built on them. Each test creates an object, questions
 * it through the public calls and gives back the references it owns; constants need no such
 * release. All suites are aliases of one fixture that reads the live-object count before and after
 * the body, so a forgotten release fails a test whose own checks passed. Text turns strings into
 * bytes for comparison, with a marker where the conversion fails.
 */
#include <CoreFoundation/CFTesting.h>
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the objects a test leaves alive.
class LeakCheck : public ::testing::Test {
protected:
    void SetUp() override { before_ = CFTestingLiveObjectCount(); }
    void TearDown() override { EXPECT_EQ(CFTestingLiveObjectCount(), before_) << "objects leaked"; }

private:
    CFIndex before_ = 0;
};

using CFStringTest = LeakCheck;
using CFUUIDTest = LeakCheck;
using CFRuntimeTest = LeakCheck;

// Borrows the string. The conversion fails if the encoding lacks a character or if the text and
// its terminator need more than 256 bytes.
std::string Text(CFStringRef s, CFStringEncoding encoding = kCFStringEncodingUTF8)
{
    char buffer[256];
    if (!CFStringGetCString(s, buffer, sizeof buffer, encoding)) {
        return "<failed>";
    }
    return buffer;
}

// The count goes 1, 2, 1 and then to zero, where the object is freed. The checks in between show
// that the first release doesn't free it.
TEST_F(CFRuntimeTest, RetainAndReleaseCountAndFreeAtZero)
{
    const CFIndex base = CFTestingLiveObjectCount();
    CFStringRef s = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFTestingLiveObjectCount(), base + 1);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(s);
    EXPECT_TRUE(CFTestingIsLive(s));
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
    // The pointer is dangling from here on; it may only be asked about, not used as a string.
    EXPECT_FALSE(CFTestingIsLive(s));
    EXPECT_EQ(CFTestingLiveObjectCount(), base);
}

TEST_F(CFRuntimeTest, ConstantsAreImmortalAndUncounted)
{
    const CFIndex base = CFTestingLiveObjectCount();
    CFStringRef on = CFSTR("on");
    EXPECT_EQ(on, CFSTR("on")) << "one constant per text";
    EXPECT_NE(on, CFSTR("off"));
    // Five releases without a retain would free a counted object at the first one; a constant has
    // to survive them.
    for (int i = 0; i < 5; ++i) {
        CFRelease(on);
    }
    CFRetain(on);
    EXPECT_TRUE(CFTestingIsLive(on));
    EXPECT_EQ(Text(on), "on");
    CFUUIDRef u = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                 13, 14, 15, 16);
    // Equal bytes must give the same pointer, so this compares addresses and not contents.
    EXPECT_EQ(u, CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                14, 15, 16));
    CFRelease(u);
    EXPECT_TRUE(CFTestingIsLive(u));
    EXPECT_EQ(CFTestingLiveObjectCount(), base);
}

// Four threads make 20000 pairs each. If the count weren't changed atomically, a lost update would
// leave it off 1 or free the string too early. The reference from creation is held until the end,
// so the count can't rightly reach zero while the threads run.
TEST_F(CFRuntimeTest, ConcurrentRetainReleaseKeepsExactCount)
{
    CFStringRef s = CFStringCreateWithCString(nullptr, "shared", kCFStringEncodingUTF8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([s] {
            for (int i = 0; i < 20000; ++i) {
                CFRetain(s);
                CFRelease(s);
            }
        });
    }
    for (auto& th : threads) {
        // The count is exact only once no thread can change it, so all are joined before it is
        // read.
        th.join();
    }
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

using CFRuntimeDeathTest = LeakCheck;

// The block runs in a child process, which is expected to die with this message. The parent never
// creates the string, so its live count stays as it was.
TEST_F(CFRuntimeDeathTest, DoubleReleaseStopsWithAMessage)
{
    // This style starts the test binary afresh for the child instead of going on from a plain
    // fork, which matters in a program that also runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CFStringRef s = CFStringCreateWithCString(nullptr, "twice", kCFStringEncodingUTF8);
            CFRelease(s);
            CFRelease(s);
        },
        "CFRelease: double release");
}

TEST_F(CFRuntimeDeathTest, NullIsNotAnObject)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CFRelease(nullptr), "CFRelease: NULL");
    EXPECT_DEATH(CFRetain(nullptr), "CFRetain: NULL");
}

TEST_F(CFStringTest, CreateAndReadBackInEncodings)
{
    // The length is in UTF-16 units, not in bytes or characters. For input that isn't valid,
    // creation must return null, and the last two fields go unused.
    struct Case {
        const char* input;
        CFStringEncoding encoding;
        bool valid;
        CFIndex length;
        const char* utf8;
    };
    // The literal is split before the e because e is a hex digit and would be read as part of
    // \x9F. That row has 7 bytes but 5 units, while the 4 bytes of the surrogate pair row make 2
    // units. In the Windows code page 0x80 is the euro sign and 0x81 is unassigned.
    const Case cases[] = {
        {"on", kCFStringEncodingUTF8, true, 2, "on"},
        {"", kCFStringEncodingUTF8, true, 0, ""},
        {"Gr\xC3\xBC\xC3\x9F" "e", kCFStringEncodingUTF8, true, 5, "Gr\xC3\xBC\xC3\x9F" "e"},
        {"\xF0\x9F\x8E\xA4", kCFStringEncodingUTF8, true, 2, "\xF0\x9F\x8E\xA4"},  // one surrogate pair
        {"\xC3", kCFStringEncodingUTF8, false, 0, nullptr},                       // truncated
        {"\xC0\xAF", kCFStringEncodingUTF8, false, 0, nullptr},                   // overlong
        {"\xED\xA0\x80", kCFStringEncodingUTF8, false, 0, nullptr},               // surrogate
        {"abc", kCFStringEncodingASCII, true, 3, "abc"},
        {"\xE9", kCFStringEncodingASCII, false, 0, nullptr},
        {"caf\xE9", kCFStringEncodingISOLatin1, true, 4, "caf\xC3\xA9"},
        {"\x80", kCFStringEncodingWindowsLatin1, true, 1, "\xE2\x82\xAC"},
        {"\x81", kCFStringEncodingWindowsLatin1, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        CFStringRef s = CFStringCreateWithCString(nullptr, c.input, c.encoding);
        if (!c.valid) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(CFStringGetLength(s), c.length);
        EXPECT_EQ(Text(s), c.utf8);
        // The pointer leads into the string's own storage, so it is compared before the release.
        const char* ptr = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
        ASSERT_NE(ptr, nullptr);
        EXPECT_STREQ(ptr, c.utf8);
        CFRelease(s);
    }
}

TEST_F(CFStringTest, GetCStringNeedsRoomForTheTerminator)
{
    CFStringRef s = CFStringCreateWithCString(nullptr, "1234", kCFStringEncodingUTF8);
    char buffer[8] = "zzzzzzz";
    // Four characters and the terminator need 5 bytes, so a buffer of 4 is refused and one of 5 is
    // just enough.
    EXPECT_FALSE(CFStringGetCString(s, buffer, 4, kCFStringEncodingUTF8));
    EXPECT_TRUE(CFStringGetCString(s, buffer, 5, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "1234");
    CFRelease(s);

    // Three characters with two accents: 3 bytes in Latin-1, 5 in UTF-8, none at all in ASCII.
    // With the terminator the UTF-8 form needs 6, which is why a size of 5 fails below.
    CFStringRef u = CFStringCreateWithCString(nullptr, "\xC3\xA9t\xC3\xA9", kCFStringEncodingUTF8);
    EXPECT_EQ(CFStringGetCStringPtr(u, kCFStringEncodingASCII), nullptr);
    EXPECT_FALSE(CFStringGetCString(u, buffer, sizeof buffer, kCFStringEncodingASCII));
    EXPECT_TRUE(CFStringGetCString(u, buffer, sizeof buffer, kCFStringEncodingISOLatin1));
    EXPECT_STREQ(buffer, "\xE9t\xE9");
    EXPECT_FALSE(CFStringGetCString(u, buffer, 5, kCFStringEncodingUTF8)) << "5 bytes + NUL needed";
    CFRelease(u);
}

TEST_F(CFStringTest, CompareIsExactUnlessAskedToFoldCase)
{
    struct Case {
        const char* a;
        const char* b;
        CFStringCompareFlags flags;
        CFComparisonResult expected;
    };
    // Without flags the UTF-16 units decide: o is 0x6F and O is 0x4F, so on sorts after ON, and a
    // prefix sorts before the longer text. In the last row 0xFFFD is above the lead unit 0xD83C,
    // though by code point it would be the smaller.
    const Case cases[] = {
        {"on", "on", 0, kCFCompareEqualTo},
        {"on", "ON", 0, kCFCompareGreaterThan},
        {"On", "on", 0, kCFCompareLessThan},
        {"on ", "on", 0, kCFCompareGreaterThan},
        {"o", "on", 0, kCFCompareLessThan},
        {"", "on", 0, kCFCompareLessThan},
        {"ON", "on", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        // UTF-16 order: U+FFFD sorts after a surrogate pair's lead unit.
        {"\xEF\xBF\xBD", "\xF0\x9F\x8E\xA4", 0, kCFCompareGreaterThan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        CFStringRef a = CFStringCreateWithCString(nullptr, c.a, kCFStringEncodingUTF8);
        CFStringRef b = CFStringCreateWithCString(nullptr, c.b, kCFStringEncodingUTF8);
        EXPECT_EQ(CFStringCompare(a, b, c.flags), c.expected);
        // CFEqual takes no flags, so strings that match only when case is folded must still be
        // unequal.
        EXPECT_EQ(CFEqual(a, b) != 0, c.flags == 0 && c.expected == kCFCompareEqualTo);
        CFRelease(a);
        CFRelease(b);
    }
    // A string made at run time and a constant with the same text must be equal and hash alike,
    // though they are different objects.
    CFStringRef made = CFStringCreateWithCString(nullptr, "on", kCFStringEncodingUTF8);
    EXPECT_EQ(CFStringCompare(made, CFSTR("on"), 0), kCFCompareEqualTo);
    EXPECT_TRUE(CFEqual(made, CFSTR("on")));
    EXPECT_EQ(CFHash(made), CFHash(CFSTR("on")));
    CFRelease(made);
}

TEST_F(CFStringTest, CopyIsANewOwnedStringWithTheSameText)
{
    CFStringRef copy = CFStringCreateCopy(nullptr, CFSTR("off"));
    // The source is a constant, but the copy is a counted object of its own and has to be
    // released.
    EXPECT_NE(copy, CFSTR("off"));
    EXPECT_EQ(CFGetRetainCount(copy), 1);
    EXPECT_TRUE(CFEqual(copy, CFSTR("off")));
    CFRelease(copy);
}

TEST_F(CFStringTest, BytesAndCharacters)
{
    const UInt8 bytes[] = {'a', 0, 'b'};
    CFStringRef s = CFStringCreateWithBytes(nullptr, bytes, 3, kCFStringEncodingUTF8, false);
    EXPECT_EQ(CFStringGetLength(s), 3) << "embedded NUL is text";
    EXPECT_EQ(CFStringGetCharacterAtIndex(s, 2), u'b');
    CFRelease(s);

    // The surrogate pair of U+1F3A4: less 0x10000 that is 0xF3A4, whose upper bits 0x3C go into
    // 0xD83C and lower ten bits 0x3A4 into 0xDFA4.
    const UniChar chars[] = {0xD83C, 0xDFA4};
    CFStringRef pair = CFStringCreateWithCharacters(nullptr, chars, 2);
    EXPECT_EQ(Text(pair), "\xF0\x9F\x8E\xA4");
    UniChar back[2] = {};
    CFStringGetCharacters(pair, CFRange{0, 2}, back);
    EXPECT_EQ(back[0], 0xD83C);
    EXPECT_EQ(back[1], 0xDFA4);
    CFRelease(pair);

    // Half a pair can be stored, since the string takes any units, but it has no UTF-8 form. Both
    // ways of reading it must say so and not put in a replacement.
    const UniChar lone[] = {0xD83C};
    CFStringRef bad = CFStringCreateWithCharacters(nullptr, lone, 1);
    EXPECT_EQ(CFStringGetCStringPtr(bad, kCFStringEncodingUTF8), nullptr);
    char buffer[8];
    EXPECT_FALSE(CFStringGetCString(bad, buffer, sizeof buffer, kCFStringEncodingUTF8));
    CFRelease(bad);

    // Starts with the byte-order mark FE FF, big-endian. The last argument of the create call
    // allows for such a mark, which is used up and doesn't become part of the text.
    const UInt8 utf16be[] = {0xFE, 0xFF, 0x00, 'h', 0x00, 'i'};
    CFStringRef hi = CFStringCreateWithBytes(nullptr, utf16be, 6, kCFStringEncodingUnicode, true);
    EXPECT_EQ(Text(hi), "hi");
    CFRelease(hi);
}

TEST_F(CFUUIDTest, ConstantAndCreatedUUIDsCompareByBytes)
{
    CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3,
                                                        0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18,
                                                        0x70, 0x30, 0xDB);
    const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(constant);
    EXPECT_EQ(bytes.byte0, 0x44);
    EXPECT_EQ(bytes.byte15, 0xDB);
    CFUUIDRef created = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
    EXPECT_NE(created, constant);
    EXPECT_TRUE(CFEqual(created, constant));
    // The string spells out the same UUID, but the types differ and that alone decides.
    EXPECT_FALSE(CFEqual(created, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB")))
        << "different types are never equal";

    CFStringRef text = CFUUIDCreateString(nullptr, created);
    EXPECT_EQ(Text(text), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
    // Lower case is accepted on input, while the text made above is upper case. The two calls that
    // follow must fail: one string lacks the dashes, the other ends in a letter that is no hex
    // digit.
    CFUUIDRef parsed =
        CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db"));
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(CFEqual(parsed, constant));
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFSTR("443ABAB8E7B3491AB985BEB9187030DB")), nullptr);
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DX")), nullptr);

    CFUUIDRef other = CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43,
                                                     0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2,
                                                     0x3B, 0x17);
    EXPECT_FALSE(CFEqual(other, constant));

    CFUUIDRef random1 = CFUUIDCreate(nullptr);
    CFUUIDRef random2 = CFUUIDCreate(nullptr);
    EXPECT_FALSE(CFEqual(random1, random2));
    // The upper four bits of byte 6 hold the version, and 4 marks a random UUID.
    EXPECT_EQ(CFUUIDGetUUIDBytes(random1).byte6 >> 4, 4) << "version 4";

    // Only objects from Create calls are listed; the two constants aren't owned by the test. The
    // casts give the list one element type.
    for (CFTypeRef r : {CFTypeRef(created), CFTypeRef(text), CFTypeRef(parsed), CFTypeRef(random1),
                        CFTypeRef(random2)}) {
        CFRelease(r);
    }
}

TEST_F(CFRuntimeTest, URLKeepsItsString)
{
    CFURLRef url = CFURLCreateWithString(nullptr, CFSTR("file:///tmp/icon.icns"), nullptr);
    ASSERT_NE(url, nullptr);
    // The string is borrowed from the URL, so only the URL is released.
    EXPECT_TRUE(CFEqual(CFURLGetString(url), CFSTR("file:///tmp/icon.icns")));
    EXPECT_EQ(CFGetTypeID(url), CFURLGetTypeID());
    CFRelease(url);
}

}  // namespace
