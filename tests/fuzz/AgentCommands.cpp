// The agent's command channel: bytes as they arrive on standard input, in pieces of any size,
// through line assembly, the 1 MiB bound of a line and command dispatch ("own " lists included).
// The audio calls go to the client library with no server behind it (an empty folder as the
// server's), so every lookup fails as on a Mac whose audio system is not answering.
//
// Input: a byte that seeds where the stream is cut into pieces, a byte that says how often the
// stream is fed (1 to 32 times, low five bits, so that an input of at most 64 KiB can still build
// a line past the bound) and whether one newline follows the last time (top bit), then the stream
// itself: the commands as the application writes them.
#include "KorvalenMicAgent.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

// "default on" waits up to 3 s for the driver's devices to appear, sleeping between attempts.
// With no server they never do; the sleeps are only time, so they return at once here.
extern "C" int usleep(useconds_t)
{
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = (std::filesystem::temp_directory_path() / "korvalen-fuzz-agent-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::setenv("KORVALEN_AUDIO_SERVER_DIR", dir.c_str(), 1);
    // Replies go to standard output; nobody reads them here.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    uint32_t cut = data[0] * 2654435761U + 1;  // a small generator of piece lengths
    const size_t times = 1 + (data[1] & 31);
    const char* stream = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;

    CommandChannel channel;
    for (size_t t = 0; t < times; ++t) {
        size_t at = 0;
        while (at < length) {
            cut = cut * 1103515245U + 12345U;
            // Mostly short pieces, as a pipe delivers them; now and then a whole read of 256.
            const size_t piece = std::min<size_t>(length - at, (cut >> 16) % 8 == 0 ? 256 : 1 + (cut >> 16) % 17);
            channel.Feed(stream + at, piece);
            at += piece;
        }
    }
    if (data[1] & 0x80) {
        channel.Feed("\n", 1);
    }
    // The end of input, as the agent sees it, leaves a partial line undispatched.
    return 0;
}
