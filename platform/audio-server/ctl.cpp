// audio-server-ctl: the audio server's test controls from a shell (scripts, the demo, tests).
#include "ControlClient.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: audio-server-ctl state\n"
                 "       audio-server-ctl add-device JSON\n"
                 "       audio-server-ctl remove-device UID\n"
                 "       audio-server-ctl refuse-default-input on|off\n"
                 "       audio-server-ctl wait [SECONDS]     (until the server answers; default 10)\n");
}

}  // namespace

int main(int argc, char** argv)
{
    using korvalen::audio::ControlClient;
    if (argc < 2) {
        Usage();
        return 2;
    }
    const std::string command = argv[1];
    if (command == "wait") {
        const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            ControlClient c;
            if (c.Connected() && c.State()) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "audio-server-ctl: no audio server answered\n");
        return 1;
    }
    ControlClient control;
    if (!control.Connected()) {
        std::fprintf(stderr, "audio-server-ctl: no audio server is running\n");
        return 1;
    }
    if (command == "state") {
        auto state = control.State();
        if (!state) {
            return 1;
        }
        std::printf("%s\n", state->dump(2).c_str());
        return 0;
    }
    if (command == "add-device" && argc == 3) {
        auto j = nlohmann::json::parse(argv[2], nullptr, false);
        std::string error;
        auto id = j.is_discarded() ? std::nullopt : control.AddDevice(j, error);
        if (!id) {
            std::fprintf(stderr, "audio-server-ctl: %s\n", j.is_discarded() ? "not JSON" : error.c_str());
            return 1;
        }
        std::printf("%u\n", *id);
        return 0;
    }
    if (command == "remove-device" && argc == 3) {
        if (!control.RemoveDevice(argv[2])) {
            std::fprintf(stderr, "audio-server-ctl: no hardware device with UID %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (command == "refuse-default-input" && argc == 3) {
        const bool on = std::strcmp(argv[2], "on") == 0;
        if (!on && std::strcmp(argv[2], "off") != 0) {
            Usage();
            return 2;
        }
        return control.RefuseDefaultInput(on) ? 0 : 1;
    }
    Usage();
    return 2;
}
