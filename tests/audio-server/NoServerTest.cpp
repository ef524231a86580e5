// With no audio server running every CoreAudio call fails at once, as on a Mac without the
// driver: a status, no hang, no crash, outputs untouched.
#include "ServerFixture.hpp"

#include <chrono>
#include <cstdio>

#include <sys/socket.h>
#include <sys/un.h>

using namespace korvalen::test;

namespace {

OSStatus NeverCalled(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void*)
{
    ADD_FAILURE() << "IO proc called without a server";
    return 0;
}

}  // namespace

TEST(NoServer, EveryCallFailsPromptly)
{
    const auto dir = MakeTempDir("none");
    setenv("KORVALEN_AUDIO_SERVER_DIR", dir.c_str(), 1);
    // A socket file nobody listens on (a server that died) must fail the same way.
    const auto stale = dir / "audio-server.sock";
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    AudioObjectID id = 77;
    EXPECT_NE(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, id), 0);
    EXPECT_EQ(id, 77U);
    EXPECT_EQ(DeviceByUID("com.korvalen.audio.microphone"), kAudioObjectUnknown);
    EXPECT_EQ(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.korvalen.audio.KorvalenMic"),
              kAudioObjectUnknown);
    auto address = Address(kAudioHardwarePropertyProcessObjectList);
    UInt32 size = 99;
    EXPECT_NE(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 99U);
    EXPECT_FALSE(AudioObjectHasProperty(kAudioObjectSystemObject, &address));
    EXPECT_NE(SetString(5, 0x6B776862 /* 'kwhb' */, "on"), 0);
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_NE(AudioDeviceCreateIOProcID(5, NeverCalled, nullptr, &proc), 0);
    EXPECT_EQ(proc, nullptr);
    EXPECT_NE(AudioDeviceStart(5, proc), 0);
    EXPECT_NE(AudioDeviceStop(5, proc), 0);
    EXPECT_NE(AudioDeviceDestroyIOProcID(5, proc), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
