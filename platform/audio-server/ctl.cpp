// audio-server-ctl: the audio server's test controls from a shell (scripts, the demo, tests).
#include "ControlClient.hpp"

#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A whole non-negative number, or nullopt.
std::optional<uint32_t> Count(const char* text)
{
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // end == text means no digit was read, which covers the empty string; a non-zero *end means
    // something follows the number, as in "48k". strtoull accepts a minus sign and wraps the
    // value, so the sign is refused here. A number too big for it comes back as ULLONG_MAX and
    // fails the range test, so 4294967295 is the largest count taken.
    if (end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFULL) {
        return std::nullopt;
    }
    return uint32_t(v);
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: audio-server-ctl state\n"
                 "       audio-server-ctl add-device JSON\n"
                 "       audio-server-ctl remove-device UID\n"
                 "       audio-server-ctl refuse-default-input on|off\n"
                 "       audio-server-ctl set-format UID RATE CHANNELS [--late-notice MS] [--procs-stop]\n"
                 "       audio-server-ctl switch-on-io UID RATE CHANNELS [--late-notice MS]\n"
                 "       audio-server-ctl switch-on-close UID RATE CHANNELS [--late-notice MS]\n"
                 "       audio-server-ctl refuse-start UID SECONDS\n"
                 "       audio-server-ctl restart [--down-ms MS]\n"
                 "       audio-server-ctl sleep SECONDS\n"
                 "       audio-server-ctl stall UID PERIODS\n"
                 "       audio-server-ctl timeline FILE      (JSON list of {\"at_ms\":N,\"event\":...})\n"
                 "       audio-server-ctl wait [SECONDS]     (until the server answers; default 10)\n");
}

}  // namespace

// Exit status 0 means done, 1 that no server answered, the request was refused or its JSON did not
// parse, and 2 wrong usage. Apart from wait, every command needs a running server before its
// arguments are looked at.
int main(int argc, char** argv)
{
    using korvalen::audio::ControlClient;
    if (argc < 2) {
        Usage();
        return 2;
    }
    const std::string command = argv[1];
    // Handled before the shared client below is made, because that one gives up at once when there
    // is no server.
    if (command == "wait") {
        const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
        // The steady clock keeps the deadline in place when the system time is changed. It is
        // tested before each attempt, so a wait of 0 seconds fails without trying.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // A fresh client for each attempt. Being connected is not enough: the server must also
            // answer a state request before the wait counts as over.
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
        // With exceptions turned off, a syntax error gives a discarded value. AddDevice is then
        // skipped and error stays empty, which is why the message below is chosen by
        // is_discarded().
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
    std::string error;
    // The commands below run as the argument of report, so they have filled error by the time the
    // lambda reads it through its reference.
    auto report = [&](bool ok) {
        if (!ok) {
            std::fprintf(stderr, "audio-server-ctl: %s\n", error.empty() ? "refused" : error.c_str());
        }
        return ok ? 0 : 1;
    };
    // These three commands share one layout: UID, rate and channels, then options from argv[5] on.
    if ((command == "set-format" || command == "switch-on-io" || command == "switch-on-close") && argc >= 5) {
        const double rate = std::atof(argv[3]);
        const auto channels = Count(argv[4]);
        std::optional<uint32_t> late = 0U;
        bool proceduresStop = false;
        bool usage = !channels;
        // A bad channel count or option ends the scan at once. "--late-notice" as the last word
        // has no value after it, matches neither option branch and so counts as wrong usage.
        for (int i = 5; i < argc && !usage; ++i) {
            if (std::strcmp(argv[i], "--late-notice") == 0 && i + 1 < argc) {
                // The increment consumes the value, so that the loop does not read it as the next
                // option.
                late = Count(argv[++i]);
                usage = !late;
            } else if (std::strcmp(argv[i], "--procs-stop") == 0 && command == "set-format") {
                proceduresStop = true;
            } else {
                usage = true;
            }
        }
        // Past this check both channels and late hold a value, which the dereferences below rely
        // on.
        if (usage) {
            Usage();
            return 2;
        }
        if (command == "switch-on-io") {
            return report(control.SwitchFormatOnIOStart(argv[2], rate, *channels, *late, error));
        }
        if (command == "switch-on-close") {
            return report(control.SwitchFormatOnClose(argv[2], rate, *channels, *late, error));
        }
        return report(control.SetFormat(argv[2], rate, *channels, *late, error, proceduresStop));
    }
    if (command == "refuse-start" && argc == 4) {
        return report(control.RefuseStart(argv[2], std::atof(argv[3]), error));
    }
    if (command == "restart" && (argc == 2 || argc == 4)) {
        std::optional<uint32_t> down = 0U;
        if (argc == 4) {
            // A word other than --down-ms gives nullopt, so it ends in the same usage text as a
            // bad number. Without the option the count stays 0.
            down = std::strcmp(argv[2], "--down-ms") == 0 ? Count(argv[3]) : std::nullopt;
        }
        if (!down) {
            Usage();
            return 2;
        }
        return report(control.Restart(*down, error));
    }
    if (command == "sleep" && argc == 3) {
        return report(control.Sleep(std::atof(argv[2]), error));
    }
    if (command == "stall" && argc == 4) {
        const auto periods = Count(argv[3]);
        if (!periods) {
            Usage();
            return 2;
        }
        return report(control.Stall(argv[2], *periods, error));
    }
    if (command == "timeline" && argc == 3) {
        std::ifstream in(argv[2]);
        // A file that cannot be opened reads as empty, and empty text is not JSON, so a missing
        // file is reported by the message below too.
        auto j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_discarded()) {
            std::fprintf(stderr, "audio-server-ctl: %s is not JSON\n", argv[2]);
            return 1;
        }
        return report(control.RunTimeline(j, error));
    }
    if (command == "refuse-default-input" && argc == 3) {
        const bool on = std::strcmp(argv[2], "on") == 0;
        if (!on && std::strcmp(argv[2], "off") != 0) {
            Usage();
            return 2;
        }
        // This call fills no error text, so it bypasses report and failure shows only in the exit
        // status.
        return control.RefuseDefaultInput(on) ? 0 : 1;
    }
    // Reached by an unknown command and also by a known one whose argument count matched no branch
    // above.
    Usage();
    return 2;
}
