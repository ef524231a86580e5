// Numbers, booleans, formatted strings and bundles of the CoreFoundation stand-in, as a driver
// written for a Mac uses them.
#include <CoreFoundation/CFTesting.h>
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

// Compares the number of live objects before and after the test body, so each test has to release
// what it creates. The aliases below give one fixture several suite names. An ASSERT that ends a
// test early also skips its releases, and a leak may then be reported on top of the real failure.
class LeakCheck : public ::testing::Test {
protected:
    void SetUp() override { before_ = CFTestingLiveObjectCount(); }
    void TearDown() override { EXPECT_EQ(CFTestingLiveObjectCount(), before_) << "objects leaked"; }

private:
    CFIndex before_ = 0;
};

using CFNumberTest = LeakCheck;
using CFFormatTest = LeakCheck;

// Borrows the string and leaves its count alone; Take is the variant that releases. The two
// markers let a null or a failed conversion show up as an ordinary text mismatch. The buffer holds
// 1023 bytes of text and the terminator.
std::string Text(CFStringRef s)
{
    if (s == nullptr) {
        return "<null>";
    }
    char buffer[1024];
    if (!CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8)) {
        return "<failed>";
    }
    return buffer;
}

// Takes over a +1 string and gives its text.
std::string Take(CFStringRef s)
{
    // The text is copied out before the release, which may free the string.
    std::string text = Text(s);
    if (s != nullptr) {
        CFRelease(s);
    }
    return text;
}

TEST_F(CFNumberTest, ValuesComeBackInEveryTypeAndSayWhenTheyLostSomething)
{
    const SInt32 i32 = 48000;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberIntType, &i32);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(CFGetTypeID(n), CFNumberGetTypeID());
    // The C int type given at creation is reported as the fixed-width type of the same size, hence
    // 4 bytes.
    EXPECT_EQ(CFNumberGetType(n), kCFNumberSInt32Type);
    EXPECT_EQ(CFNumberGetByteSize(n), 4);
    EXPECT_FALSE(CFNumberIsFloatType(n));
    Float64 asDouble = 0;
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat64Type, &asDouble));
    EXPECT_EQ(asDouble, 48000.0);
    SInt16 asShort = 0;
    // 48000 is above 32767, the largest SInt16. The call reports the loss by returning false, yet
    // still writes the nearest value that fits.
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt16Type, &asShort) == false);
    EXPECT_EQ(asShort, std::numeric_limits<SInt16>::max()) << "out of range: clamped";
    SInt64 asLong = 0;
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &asLong));
    EXPECT_EQ(asLong, 48000);

    const Float64 rate = 44100.5;
    CFNumberRef f = CFNumberCreate(nullptr, kCFNumberDoubleType, &rate);
    EXPECT_EQ(CFNumberGetType(f), kCFNumberFloat64Type);
    EXPECT_TRUE(CFNumberIsFloatType(f));
    SInt32 truncated = 0;
    // The fraction is cut off, 44100.5 to 44100, and the false result says that the value isn't
    // exact.
    EXPECT_FALSE(CFNumberGetValue(f, kCFNumberSInt32Type, &truncated));
    EXPECT_EQ(truncated, 44100);
    Float32 single = 0;
    // No loss here: 44100.5 needs 17 significant bits and a Float32 has 24, so the call returns
    // true.
    EXPECT_TRUE(CFNumberGetValue(f, kCFNumberFloat32Type, &single));
    EXPECT_EQ(single, 44100.5f);

    // Equal values of different types are equal; order follows the values.
    const SInt64 same = 48000;
    CFNumberRef n64 = CFNumberCreate(nullptr, kCFNumberSInt64Type, &same);
    EXPECT_TRUE(CFEqual(n, n64));
    // Objects that are equal must hash alike, or a hashed lookup would miss one of them. The hash
    // therefore can't depend on the stored width.
    EXPECT_EQ(CFHash(n), CFHash(n64));
    EXPECT_EQ(CFNumberCompare(f, n, nullptr), kCFCompareLessThan);
    EXPECT_EQ(CFNumberCompare(n, f, nullptr), kCFCompareGreaterThan);
    // NaN has no place in the usual order of numbers; here it has to sort below 48000 instead of
    // comparing as equal.
    EXPECT_EQ(CFNumberCompare(kCFNumberNaN, n, nullptr), kCFCompareLessThan);
    EXPECT_EQ(Take(CFCopyDescription(n)), "48000");
    EXPECT_EQ(Take(CFCopyDescription(f)), "44100.5");

    // 99 names no number type, so nothing is created and there is nothing to release.
    EXPECT_EQ(CFNumberCreate(nullptr, CFNumberType(99), &i32), nullptr);
    CFRelease(n);
    CFRelease(f);
    CFRelease(n64);
}

TEST_F(CFNumberTest, BooleansAreObjectsAHostMayRetainAndRelease)
{
    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
    EXPECT_NE(CFBooleanGetTypeID(), CFNumberGetTypeID());
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
    // Each pass balances the retain on true but releases false once more than it was retained. The
    // fixture's count must not move either, so these releases may not be booked as freed objects.
    for (int i = 0; i < 3; ++i) {
        CFRelease(CFRetain(kCFBooleanTrue));
        CFRelease(kCFBooleanFalse);  // a release too many of a constant is harmless
    }
    EXPECT_TRUE(CFTestingIsLive(kCFBooleanTrue));
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_EQ(Take(CFCopyDescription(kCFBooleanFalse)), "false");
}

TEST_F(CFFormatTest, PrintfConversionsAndObjects)
{
    CFStringRef name = CFSTR("Loopback");
    const SInt32 channels = 2;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &channels);
    // The made string arrives with a reference that the loop below hands to Take.
    struct Case {
        std::string expected;
        CFStringRef made;
    };
    // All rows are formatted before the first one is checked. Variadic arguments aren't converted
    // to fit the format, so each must have the very type its conversion reads, hence 255u, -1L and
    // the size_t and ptrdiff_t casts. Objects print as their description, a null one as (null). A
    // precision cuts an object's text too: %.2@ turns Loopback into Lo.
    const Case cases[] = {
        {"Loopback 2ch", CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@ %@ch"), name, n)},
        {"[   -42|ff|0X1F|  3.14|1e+06]",
         CFStringCreateWithFormat(nullptr, nullptr, CFSTR("[%6d|%x|%#X|%6.2f|%g]"), -42, 255u, 31, 3.14159, 1e6)},
        {"9223372036854775807 -1 18446744073709551615",
         CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%lld %ld %llu"), INT64_MAX, -1L, UINT64_MAX)},
        {"size 48 ptrdiff -3", CFStringCreateWithFormat(nullptr, nullptr, CFSTR("size %zu ptrdiff %td"), size_t(48),
                                                         ptrdiff_t(-3))},
        {"b a", CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%2$s %1$s"), "a", "b")},
        {"2 Loopback", CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%2$d %1$@"), name, 2)},
        {"|   ab|ab   |", CFStringCreateWithFormat(nullptr, nullptr, CFSTR("|%*s|%-*s|"), 5, "ab", 5, "ab")},
        {"100% (null) Lo", CFStringCreateWithFormat(nullptr, nullptr, CFSTR("100%% %@ %.2@"), nullptr, name)},
        {"x=A é", CFStringCreateWithFormat(nullptr, nullptr, CFSTR("x=%c %s"), 'A', "\xC3\xA9")},
        {"true", CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@"), kCFBooleanTrue)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Take(c.made), c.expected);
    }
    // The closing 0 is needed because %S reads up to a terminator, while %C takes a single UTF-16
    // unit. 0x20AC, for one, comes out as the three UTF-8 bytes E2 82 AC.
    const UniChar wide[] = {0x48, 0xE9, 0x20AC, 0};
    EXPECT_EQ(Take(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%S/%C"), wide, UniChar(0x263A))),
              "H\xC3\xA9\xE2\x82\xAC/\xE2\x98\xBA");
    // Malformed: a lone '%' at the end, an unknown conversion.
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("50%")), nullptr);
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%k"), 1), nullptr);
    // Formatting only borrowed the number, so the reference from its creation is still held here.
    CFRelease(n);
}

// A CFString may hold NUL characters, and a format is one. A NUL where a conversion goes on is not
// a flag or a length (which would drop its argument and print what follows as garbage): the format
// is refused. A NUL in the literal text is kept, as any character is.
TEST_F(CFFormatTest, NulInsideAConversionIsRefusedAndKeptInText)
{
    // The length is passed by hand because a C string function would stop at the NUL inside the
    // bytes. The result is owned by the caller.
    auto format = [](const char* bytes, size_t size) {
        return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(bytes), static_cast<CFIndex>(size),
                                       kCFStringEncodingUTF8, false);
    };
    // The sizes count the NUL but not the literal's own terminator: [ % NUL d ] makes 5, and one
    // more character before the NUL makes 6. In a new row, don't let an octal digit follow \0, as
    // it would become part of the escape.
    const struct {
        const char* name;
        const char* bytes;
        size_t size;
    } refused[] = {
        {"after the percent sign", "[%\0d]", 5},
        {"after a flag", "[%-\0d]", 6},
        {"after a width", "[%4\0d]", 6},
        {"after a length", "[%l\0d]", 6},
    };
    for (const auto& c : refused) {
        CFStringRef f = format(c.bytes, c.size);
        ASSERT_NE(f, nullptr) << c.name;
        CFStringRef made = CFStringCreateWithFormat(nullptr, nullptr, f, 7);
        EXPECT_EQ(made, nullptr) << c.name << ": " << Text(made);
        // Reached only when the check above failed; releasing keeps that failure from being
        // reported as a leak as well.
        if (made != nullptr) {
            CFRelease(made);
        }
        CFRelease(f);
    }
    CFStringRef f = format("a\0b%d", 5);
    CFStringRef made = CFStringCreateWithFormat(nullptr, nullptr, f, 7);
    ASSERT_NE(made, nullptr);
    // The NUL counts as a character: a, NUL, b and the formatted 7 make 4. Text would stop at the
    // NUL, so the characters are checked one by one.
    EXPECT_EQ(CFStringGetLength(made), 4);
    EXPECT_EQ(CFStringGetCharacterAtIndex(made, 1), 0);
    EXPECT_EQ(CFStringGetCharacterAtIndex(made, 3), '7');
    CFRelease(made);
    CFRelease(f);
}

// A '*' width comes from an int; a negative one left-justifies by its magnitude, which INT_MIN has
// none of in an int. That format is refused rather than negated; its neighbours still work.
TEST_F(CFFormatTest, StarWidthOfIntMinIsRefused)
{
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("|%*d|"), INT_MIN, 1), nullptr);
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("|%*@|"), INT_MIN, CFSTR("x")), nullptr);
    // Width -3 pads the 1 on the right to three columns. A negative precision counts as not given,
    // so INT_MIN needs no negation there and ab is printed whole.
    EXPECT_EQ(Take(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("|%*d|%.*s|"), -3, 1, INT_MIN, "ab")), "|1  |ab|");
    EXPECT_EQ(Take(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("|%*@|"), 7, CFSTR("x"))),
              "|      x|");
}

TEST_F(CFFormatTest, ShowWritesTheDescriptionToStandardError)
{
    const SInt32 v = 7;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    // Standard error is redirected from here until GetCapturedStderr, so the three calls must stay
    // between the two. Each description is followed by a newline.
    testing::internal::CaptureStderr();
    CFShow(CFSTR("a string"));
    CFShow(n);
    CFShow(kCFBooleanTrue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a string\n7\ntrue\n");
    CFRelease(n);
}

// A bundle laid out in a temporary folder. Opened bundles stay for the process, so no leak count.
class CFBundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/kw-bundle-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        bundle_ = root_ + "/Test.driver";
        // One value for each type the tests read, plus an array, KWList, for which they expect no
        // value.
        Write("Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.korvalen.tests.BundleTest</string>
<key>CFBundleDevelopmentRegion</key><string>en</string>
<key>KWChannels</key><integer>2</integer>
<key>KWRate</key><real>44100.5</real>
<key>KWEnabled</key><true/>
<key>KWList</key><array><string>x</string></array>
</dict></plist>)");
        Write("Contents/Resources/icon.icns", "icon");
        // Covers both comment styles, a key without quotes, escaped quotes and a \U escape. The
        // backslashes are doubled for C++, so the file itself holds \" and \n as two characters
        // each.
        Write("Contents/Resources/en.lproj/Localizable.strings",
              "/* device names */\n\"DeviceName\" = \"Loopback \\\"Test\\\"\";\n// a line comment\n"
              "OnlyEnglish = \"English only\";\n\"Multi\" = \"a\\nb\\U00e9\";\n");
        // German: UTF-16 with a byte-order mark, as Xcode writes strings tables.
        const std::u16string german = u"\uFEFF\"DeviceName\" = \"Schleife\u00DF\";\n";
        // Writes the 16-bit units in the machine's own byte order, which the leading U+FEFF
        // reveals to the reader. The length is doubled because std::string counts bytes.
        Write("Contents/Resources/de.lproj/Localizable.strings",
              std::string(reinterpret_cast<const char*>(german.data()), german.size() * 2));
        Write("Contents/Resources/en.lproj/Other.strings", "\"k\" = \"from Other\";");
        // Exists in German only, so finding it proves which language folder was searched.
        Write("Contents/Resources/de.lproj/only.txt", "x");
        // Copied into a string because a later setenv may invalidate the pointer. The null check
        // is needed since a std::string can't be built from null.
        saved_ = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a language set by one test would
        // otherwise reach the next.
        setenv("LC_ALL", saved_.c_str(), 1);
        std::filesystem::remove_all(root_);
    }

    void Write(const std::string& relative, const std::string& bytes)
    {
        const std::filesystem::path path = bundle_ + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the caller goes on.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // The bundle opened as a host does; it stays known for the life of the process.
    CFBundleRef Open()
    {
        // The last argument marks the path as a directory, which a bundle is. The caller of Open
        // releases the returned bundle.
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(bundle_.c_str()),
                                                               CFIndex(bundle_.size()), true);
        CFBundleRef bundle = CFBundleCreate(nullptr, url);
        CFRelease(url);
        return bundle;
    }

    std::string root_;
    std::string bundle_;
    std::string saved_;
};

// Takes over the URL's reference, so it can wrap a Copy call directly. Don't pass a URL that the
// caller still needs.
std::string PathOf(CFURLRef url)
{
    if (url == nullptr) {
        return "<null>";
    }
    char path[1024];
    const bool ok = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path);
    CFRelease(url);
    return ok ? path : "<failed>";
}

TEST_F(CFBundleTest, FoundByIdentifierWithInfoValuesResourcesAndLocalizedStrings)
{
    // Must come before Open, and holds only while nothing in the process has opened a bundle with
    // this identifier. The other test of this fixture does so and has to run later.
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.korvalen.tests.BundleTest")), nullptr)
        << "a bundle no host opened is not known";
    // The C locale names no language, so lookups fall to the development region, en.
    setenv("LC_ALL", "C", 1);
    CFBundleRef opened = Open();
    ASSERT_NE(opened, nullptr);
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("com.korvalen.tests.BundleTest"));
    // The lookup gives back the very object that Open returned, and without a new reference: only
    // opened is released at the end.
    EXPECT_EQ(bundle, opened);
    EXPECT_EQ(Text(CFBundleGetIdentifier(bundle)), "com.korvalen.tests.BundleTest");

    auto channels = static_cast<CFNumberRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("KWChannels")));
    ASSERT_NE(channels, nullptr);
    SInt32 count = 0;
    EXPECT_TRUE(CFNumberGetValue(channels, kCFNumberSInt32Type, &count));
    EXPECT_EQ(count, 2);
    auto rate = static_cast<CFNumberRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("KWRate")));
    Float64 r = 0;
    EXPECT_TRUE(CFNumberGetValue(rate, kCFNumberFloat64Type, &r));
    EXPECT_EQ(r, 44100.5);
    // Compared by pointer, since a plist true must be the shared constant and not a new object.
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("KWEnabled")), kCFBooleanTrue);
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleIdentifierKey) != nullptr, true);
    // The key is in the plist, but its value is an array, and that reads as null just like a
    // missing key.
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("KWList")), nullptr);
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("Missing")), nullptr);

    // The canonical path is used because the temporary folder may lie behind a symbolic link, and
    // the expected URLs have links resolved.
    const std::string resources = std::filesystem::canonical(bundle_).string() + "/Contents/Resources";
    EXPECT_EQ(PathOf(CFBundleCopyResourceURL(bundle, CFSTR("icon"), CFSTR("icns"), nullptr)), resources + "/icon.icns");
    // The extension may be part of the name when no type is given.
    EXPECT_EQ(PathOf(CFBundleCopyResourceURL(bundle, CFSTR("icon.icns"), nullptr, nullptr)), resources + "/icon.icns");
    EXPECT_EQ(PathOf(CFBundleCopyResourceURL(bundle, CFSTR("Localizable"), CFSTR("strings"), nullptr)),
              resources + "/en.lproj/Localizable.strings");
    EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("missing"), CFSTR("png"), nullptr), nullptr);
    // From Resources this name would lead to Contents/Info.plist, which does exist; null shows
    // that a name can't climb out of the folder.
    EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("../Info"), CFSTR("plist"), nullptr), nullptr);

    EXPECT_EQ(Take(CFBundleCopyLocalizedString(bundle, CFSTR("DeviceName"), nullptr, nullptr)), "Loopback \"Test\"");
    EXPECT_EQ(Take(CFBundleCopyLocalizedString(bundle, CFSTR("Multi"), nullptr, nullptr)), "a\nb\xC3\xA9");
    EXPECT_EQ(Take(CFBundleCopyLocalizedString(bundle, CFSTR("k"), nullptr, CFSTR("Other"))), "from Other");
    // A key the table lacks yields the caller's default value.
    EXPECT_EQ(Take(CFBundleCopyLocalizedString(bundle, CFSTR("Absent"), CFSTR("fallback"), nullptr)), "fallback");
    EXPECT_EQ(Take(CFBundleCopyLocalizedString(bundle, CFSTR("Absent"), CFSTR(""), nullptr)), "Absent");
    EXPECT_EQ(Take(CFCopyLocalizedStringFromTableInBundle(CFSTR("OnlyEnglish"), nullptr, bundle, "comment")),
              "English only");
    CFRelease(opened);
}

TEST_F(CFBundleTest, TheEnvironmentsLanguageWinsWhereTheBundleHasIt)
{
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // A new folder with the same identifier as in the test above, so the checks use the reference
    // from Open; a lookup by identifier could find the earlier bundle.
    CFBundleRef bundle = Open();
    ASSERT_NE(bundle, nullptr);
    // The expected bytes are UTF-8, C3 9F for U+00DF, so this also shows that the UTF-16 table was
    // decoded.
    EXPECT_EQ(Take(CFBundleCopyLocalizedString(bundle, CFSTR("DeviceName"), nullptr, nullptr)), "Schleife\xC3\x9F");
    // What German lacks comes from the development region.
    EXPECT_EQ(Take(CFBundleCopyLocalizedString(bundle, CFSTR("OnlyEnglish"), nullptr, nullptr)), "English only");
    const std::string resources = std::filesystem::canonical(bundle_).string() + "/Contents/Resources";
    EXPECT_EQ(PathOf(CFBundleCopyResourceURL(bundle, CFSTR("only"), CFSTR("txt"), nullptr)),
              resources + "/de.lproj/only.txt");
    CFRelease(bundle);
}

}  // namespace
