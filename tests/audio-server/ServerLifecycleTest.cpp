// One server per user, in a private folder: a second server refuses to start over a live one, a
// socket left by a dead one is replaced, and the folder is never shared with other users.
#include "ServerFixture.hpp"

#include <sys/stat.h>

using namespace korvalen::test;

TEST(ServerLifecycle, OneServerPerFolderAndStaleSocketsAreReplaced)
{
    AudioServer first;
    ASSERT_TRUE(first.Ready());
    struct stat st{};
    ASSERT_EQ(stat(first.SocketDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);

    Child second({KORVALEN_TEST_AUDIO_SERVER, "--plugins", (first.Dir() / "no-plugins").string()},
                 (first.Dir() / "second.log").string());
    EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 1) << "refuses to start over a live server";
    EXPECT_TRUE(first.Process().Alive());
    EXPECT_EQ(first.State()["pid"], first.Process().Pid()) << "the first one still answers";

    // Killed without cleanup: its socket file stays behind; the next server takes its place.
    first.Process().Signal(SIGKILL);
    first.Process().Wait(std::chrono::seconds(10));
    ASSERT_TRUE(std::filesystem::exists(first.SocketDir() / "audio-server.sock"));
    Child third({KORVALEN_TEST_AUDIO_SERVER, "--plugins", (first.Dir() / "no-plugins").string()},
                (first.Dir() / "third.log").string());
    ASSERT_TRUE(Eventually([&] { return first.State().contains("pid"); }, std::chrono::seconds(20)));
    EXPECT_EQ(first.State()["pid"], third.Pid());
    EXPECT_NE(DeviceByUID("BuiltInMicrophoneDevice"), kAudioObjectUnknown) << "clients reconnect by themselves";

    // A clean stop removes the socket.
    third.Signal(SIGTERM);
    EXPECT_EQ(third.Wait(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(std::filesystem::exists(first.SocketDir() / "audio-server.sock"));
}

TEST(ServerLifecycle, AFolderOtherUsersCanEnterIsClosedAndASymlinkRefused)
{
    const auto dir = MakeTempDir("perm");
    const auto open = dir / "open";
    std::filesystem::create_directory(open);
    chmod(open.c_str(), 0777);
    setenv("KORVALEN_AUDIO_SERVER_DIR", open.c_str(), 1);
    {
        Child server({KORVALEN_TEST_AUDIO_SERVER, "--plugins", dir.string()}, (dir / "open.log").string());
        ASSERT_TRUE(Eventually([] { return korvalen::audio::ControlClient().Connected(); }, std::chrono::seconds(20)));
        struct stat st{};
        ASSERT_EQ(stat(open.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700U);
    }
    const auto link = dir / "link";
    std::filesystem::create_directory_symlink(open, link);
    setenv("KORVALEN_AUDIO_SERVER_DIR", link.c_str(), 1);
    Child refused({KORVALEN_TEST_AUDIO_SERVER, "--plugins", dir.string()}, (dir / "link.log").string());
    EXPECT_EQ(refused.Wait(std::chrono::seconds(20)), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
