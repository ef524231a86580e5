// The server loads what it can from its plug-ins folder and skips the rest: bundles with a broken
// or hostile Info.plist, a missing binary or factory never stop it or the good driver.
#include "ServerFixture.hpp"

#include <fstream>
#include <iterator>

using namespace korvalen::test;

namespace {

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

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

}  // namespace

TEST(PlugInLoading, BadBundlesAreSkippedAndTheGoodOneLoads)
{
    const auto plugIns = MakeTempDir("plugins");
    const std::filesystem::path driver = std::filesystem::path(KORVALEN_TEST_PLUGIN_DIR) / "KorvalenMic.driver";
    ASSERT_TRUE(std::filesystem::exists(driver / "Contents" / "Info.plist"));
    std::filesystem::create_directory_symlink(driver, plugIns / "KorvalenMic.driver");
    const auto binary = driver / "Contents" / "MacOS" / "KorvalenMic";

    WriteFile(plugIns / "Garbage.driver/Contents/Info.plist", "\x01\x02 not a property list <dict><key>");
    WriteFile(plugIns / "Unclosed.driver/Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>x");
    std::string deep = "<plist>";
    for (int i = 0; i < 20000; ++i) {
        deep += "<array>";
    }
    WriteFile(plugIns / "Deep.driver/Contents/Info.plist", deep);
    WriteFile(plugIns / "Missing.driver/Contents/Info.plist", Plist("com.example.missing", "Missing", "Factory"));
    WriteFile(plugIns / "Escape.driver/Contents/Info.plist",
              Plist("com.example.escape", "../../../KorvalenMic.driver/Contents/MacOS/KorvalenMic", "KorvalenMicEntryPoint"));
    WriteFile(plugIns / "NoFactory.driver/Contents/Info.plist", Plist("com.example.nofactory", "KorvalenMic", "NoSuchEntry"));
    std::filesystem::create_directories(plugIns / "NoFactory.driver/Contents/MacOS");
    std::filesystem::copy_file(binary, plugIns / "NoFactory.driver/Contents/MacOS/KorvalenMic");
    WriteFile(plugIns / "NotAPlugIn.txt", "ignored: not a .driver bundle");

    setenv("KORVALEN_AUDIO_SERVER_DIR", (plugIns / "sock").c_str(), 1);
    Child server({KORVALEN_TEST_AUDIO_SERVER, "--plugins", plugIns.string()}, (plugIns / "server.log").string());
    ASSERT_TRUE(Eventually([] { return korvalen::audio::ControlClient().State().has_value(); }, std::chrono::seconds(20)));
    auto state = korvalen::audio::ControlClient().State();
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["plugIns"].size(), 1U) << state->dump();
    EXPECT_EQ((*state)["plugIns"][0]["bundleID"], "com.korvalen.audio.KorvalenMic");
    EXPECT_NE(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.korvalen.audio.KorvalenMic"),
              kAudioObjectUnknown);
    EXPECT_EQ(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.example.nofactory"), kAudioObjectUnknown);

    std::ifstream log(plugIns / "server.log.err");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    for (const char* bundle : {"Garbage.driver", "Unclosed.driver", "Deep.driver", "Missing.driver", "Escape.driver",
                               "NoFactory.driver"}) {
        EXPECT_NE(text.find(std::string("skipping ") + plugIns.string() + "/" + bundle), std::string::npos) << bundle;
    }
    server = Child();
    std::error_code ec;
    std::filesystem::remove_all(plugIns, ec);
}
