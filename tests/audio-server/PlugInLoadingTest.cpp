// The server loads what it can from its plug-ins folder and skips the rest: bundles with a broken
// or hostile Info.plist, a missing binary or factory never stop it or the good driver.
#include "ServerFixture.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace korvalen::test;

namespace {

// Fills a temporary plug-ins folder with two loadable bundles and a set of damaged ones, starts a
// server on it, and checks both sides of the outcome. The helpers build property lists as XML
// text, convert them to binary and write them to disk. What loaded is read from the control state
// and from CoreAudio bundle ID lookups; what was refused is read from the server's stderr log. The
// whole folder must be ready before the server is spawned, and the server must be stopped before
// the folder, which also holds its logs, is deleted.
void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The factory ID stands once as a key in CFPlugInFactories and once in the array under
// CFPlugInTypes; the two must match for the type to lead to the named entry point. The arguments
// go in unescaped, so they must not contain XML characters such as & or <.
std::string Plist(const std::string& identifier, const std::string& executable, const std::string& factory)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>)" + identifier + R"(</string>
  <key>CFBundleExecutable</key><string>)" + executable + R"(</string>
  <key>CFPlugInFactories</key>
  <dict><key>0A0B0C0D-0000-4000-8000-000000000001</key><string>)" + factory + R"(</string></dict>
  <key>CFPlugInTypes</key>
  <dict><key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key>
    <array><string>0A0B0C0D-0000-4000-8000-000000000001</string></array></dict>
</dict>
</plist>
)";
}

// The same property list in the binary form.
std::string Binary(const std::string& xml)
{
    plist_t root = nullptr;
    plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
    // A failed parse leaves root null and gives an empty string, which the bplist00 check on the
    // good bundle would catch.
    if (!root) {
        return {};
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    plist_free(root);
    // The length is passed explicitly because a binary property list contains zero bytes that
    // would end a C string early.
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    std::free(bytes);
    return out;
}

}  // namespace

TEST(PlugInLoading, BadBundlesAreSkippedAndTheGoodOneLoads)
{
    const auto plugIns = MakeTempDir("plugins");
    const std::filesystem::path driver = std::filesystem::path(KORVALEN_TEST_PLUGIN_DIR) / "KorvalenMic.driver";
    ASSERT_TRUE(std::filesystem::exists(driver / "Contents" / "Info.plist"));
    // The real driver is linked, not copied; remove_all at the end deletes the link and leaves its
    // target alone.
    std::filesystem::create_directory_symlink(driver, plugIns / "KorvalenMic.driver");
    const auto binary = driver / "Contents" / "MacOS" / "KorvalenMic";

    WriteFile(plugIns / "Garbage.driver/Contents/Info.plist", "\x01\x02 not a property list <dict><key>");
    WriteFile(plugIns / "Unclosed.driver/Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>x");
    // 20000 unclosed arrays of 7 characters each make a small file of about 140 kB whose nesting
    // would exhaust the stack of a parser that recurses without a limit.
    std::string deep = "<plist>";
    for (int i = 0; i < 20000; ++i) {
        deep += "<array>";
    }
    WriteFile(plugIns / "Deep.driver/Contents/Info.plist", deep);
    WriteFile(plugIns / "Missing.driver/Contents/Info.plist", Plist("com.example.missing", "Missing", "Factory"));
    // Counted from Escape.driver/Contents/MacOS, three steps up reach the plug-ins folder, so the
    // path names a real binary with a real entry point. Only the rule against leaving the bundle
    // can refuse it.
    WriteFile(plugIns / "Escape.driver/Contents/Info.plist",
              Plist("com.example.escape", "../../../KorvalenMic.driver/Contents/MacOS/KorvalenMic", "KorvalenMicEntryPoint"));
    WriteFile(plugIns / "NoFactory.driver/Contents/Info.plist", Plist("com.example.nofactory", "KorvalenMic", "NoSuchEntry"));
    std::filesystem::create_directories(plugIns / "NoFactory.driver/Contents/MacOS");
    // The binary is genuine, so loading gets as far as looking up NoSuchEntry and fails there.
    std::filesystem::copy_file(binary, plugIns / "NoFactory.driver/Contents/MacOS/KorvalenMic");
    WriteFile(plugIns / "NotAPlugIn.txt", "ignored: not a .driver bundle");

    // Binary property lists: a good bundle loads, the same refusals hold as for XML.
    const std::filesystem::path formatDriver(KORVALEN_TEST_FORMAT_DRIVER);
    const std::string good = Binary(Plist("com.example.binary", "FormatDriver", "FormatDriverEntryPoint"));
    ASSERT_EQ(good.compare(0, 8, "bplist00"), 0);
    WriteFile(plugIns / "Binary.driver/Contents/Info.plist", good);
    std::filesystem::create_directories(plugIns / "Binary.driver/Contents/MacOS");
    std::filesystem::copy_file(formatDriver / "Contents/MacOS/FormatDriver", plugIns / "Binary.driver/Contents/MacOS/FormatDriver");
    WriteFile(plugIns / "BinaryEscape.driver/Contents/Info.plist",
              Binary(Plist("com.example.binaryescape", "../../Binary.driver/Contents/MacOS/FormatDriver",
                           "FormatDriverEntryPoint")));
    std::string noIdentifier = Plist("", "FormatDriver", "FormatDriverEntryPoint");
    // The replacement has the same 18 characters, and find hits the key itself, so the list stays
    // well formed and lacks just the identifier key.
    noIdentifier.replace(noIdentifier.find("CFBundleIdentifier"), 18, "CFBundleIdentifieX");
    WriteFile(plugIns / "BinaryNoKey.driver/Contents/Info.plist", Binary(noIdentifier));
    std::string broken = good;
    // The first half keeps the bplist00 header but loses the trailer at the end, which a reader
    // needs to find the objects.
    broken.resize(broken.size() / 2);
    WriteFile(plugIns / "BinaryBroken.driver/Contents/Info.plist", broken);

    setenv("KORVALEN_AUDIO_SERVER_DIR", (plugIns / "sock").c_str(), 1);
    Child server({KORVALEN_TEST_AUDIO_SERVER, "--plugins", plugIns.string()}, (plugIns / "server.log").string());
    ASSERT_TRUE(Eventually([] { return korvalen::audio::ControlClient().State().has_value(); }, std::chrono::seconds(20)));
    auto state = korvalen::audio::ControlClient().State();
    ASSERT_TRUE(state);
    // Exactly two entries, in a fixed order: Binary comes before KorvalenMic. A new loadable
    // bundle here changes both the count and the indexes.
    ASSERT_EQ((*state)["plugIns"].size(), 2U) << state->dump();
    EXPECT_EQ((*state)["plugIns"][0]["bundleID"], "com.example.binary");
    EXPECT_EQ((*state)["plugIns"][1]["bundleID"], "com.korvalen.audio.KorvalenMic");
    EXPECT_NE(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.example.binary"), kAudioObjectUnknown);
    EXPECT_NE(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.korvalen.audio.KorvalenMic"),
              kAudioObjectUnknown);
    EXPECT_EQ(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.example.nofactory"), kAudioObjectUnknown);

    // Child sends stderr to the output file name plus .err. The log is read while the server still
    // runs, so the skip messages must be written by the time it answers a state request.
    std::ifstream log(plugIns / "server.log.err");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    for (const char* bundle : {"Garbage.driver", "Unclosed.driver", "Deep.driver", "Missing.driver", "Escape.driver",
                               "NoFactory.driver", "BinaryEscape.driver", "BinaryNoKey.driver", "BinaryBroken.driver"}) {
        EXPECT_NE(text.find(std::string("skipping ") + plugIns.string() + "/" + bundle), std::string::npos) << bundle;
    }
    // Assigning an empty Child stops the server and scans its logs for sanitizer reports, so it
    // has to come before the folder is removed.
    server = Child();
    std::error_code ec;
    std::filesystem::remove_all(plugIns, ec);
}
