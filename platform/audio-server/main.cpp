// audio-server: the stand-in for the system audio server. See README.md for its options.
#include "HardwareDevice.hpp"
#include "Server.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: audio-server [--plugins DIR] [--config FILE] [--device JSON]... [--no-default-devices]\n"
                 "                    [--buffer-frames N] [--timeline FILE] [--verbose]\n"
                 "  --plugins DIR         driver bundles (*.driver) to load (default: ../plugins next to this program)\n"
                 "  --config FILE         JSON {\"devices\": [...]} replacing the default hardware devices\n"
                 "  --device JSON         one more hardware device, e.g. '{\"name\":\"USB Mic\",\"uid\":\"usb-mic\",\n"
                 "                        \"direction\":\"input\",\"rate\":48000,\"channels\":1,\"ppm\":50,\"signal\":\"sine\"}'\n"
                 "  --no-default-devices  start without \"Built-in Microphone\" and \"Built-in Output\"\n"
                 "  --buffer-frames N     IO buffer size of every device (default 512)\n"
                 "  --timeline FILE       JSON list of device events to run, [{\"at_ms\":N,\"event\":...}, ...]\n"
                 "The socket lives in $KORVALEN_AUDIO_SERVER_DIR, else $XDG_RUNTIME_DIR/korvalen-audio,\n"
                 "else /tmp/korvalen-audio-<uid>.\n");
}

// Goes two levels up from the running program, so /opt/x/bin/audio-server gives /opt/x/plugins.
// When the link cannot be read, the result is relative to the working directory.
std::string DefaultPlugInsDir()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "plugins";
    }
    return (exe.parent_path().parent_path() / "plugins").string();
}

// Never throws on bad JSON: a missing file or a syntax error gives a discarded value, which is
// neither an array nor an object. Callers therefore test for the shape they need.
nlohmann::json ReadJson(const std::string& path)
{
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

// Appends one device, so the order of the calls is the order of the device list. On failure the
// list stays as it was and the reason has been printed.
bool AddDevice(korvalen::audio::ServerOptions& options, const nlohmann::json& j)
{
    std::string error;
    auto config = korvalen::audio::HardwareConfig::FromJson(j, error);
    if (!config) {
        std::fprintf(stderr, "audio-server: %s\n", error.c_str());
        return false;
    }
    options.hardware.push_back(*config);
    return true;
}

}  // namespace

// The loop only collects options; the device list is built after it. The order of --config,
// --device and --no-default-devices on the command line therefore does not matter: the default or
// configured devices come first, then those given by --device.
int main(int argc, char** argv)
{
    using namespace korvalen::audio;
    ServerOptions options;
    options.plugInsDir = DefaultPlugInsDir();
    options.restartable = true;
    options.arguments.assign(argv, argv + argc);
    std::string resumeFile;
    bool defaults = true;
    std::vector<nlohmann::json> extra;
    std::string configFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i forward through the reference, so the loop goes on after the value. Each call
        // consumes one argument, so a branch must call it just once. Without a value left the
        // program ends here with status 2.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "audio-server: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--plugins") {
            options.plugInsDir = next();
        } else if (arg == "--config") {
            configFile = next();
        } else if (arg == "--device") {
            auto j = nlohmann::json::parse(next(), nullptr, false);
            if (j.is_discarded()) {
                std::fprintf(stderr, "audio-server: --device needs a JSON object\n");
                return 2;
            }
            extra.push_back(j);
        } else if (arg == "--no-default-devices") {
            defaults = false;
        } else if (arg == "--buffer-frames") {
            // Text without a number gives 0 and an overflowing one gives LONG_MAX or LONG_MIN. All
            // of these fail the range test, which also makes the cast below lossless.
            const long n = std::strtol(next(), nullptr, 10);
            if (n < 16 || n > 8192) {
                std::fprintf(stderr, "audio-server: --buffer-frames must lie between 16 and 8192\n");
                return 2;
            }
            options.bufferFrames = uint32_t(n);
        } else if (arg == "--timeline") {
            const std::string file = next();
            auto j = ReadJson(file);
            if (j.is_object() && j.contains("events")) {
                // Both a bare list and an object with an "events" list are taken. The assignment
                // takes its right side by value, so the list is copied out before the object
                // holding it is replaced.
                j = j["events"];
            }
            if (!j.is_array()) {
                std::fprintf(stderr, "audio-server: %s is not a JSON list of events\n", file.c_str());
                return 2;
            }
            options.timeline = j;
        } else if (arg == "--resume") {
            // Given by the server to itself when it restarts: what it keeps over the restart.
            resumeFile = next();
        } else if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else {
            Usage();
            return 2;
        }
    }
    if (!configFile.empty()) {
        std::ifstream in(configFile);
        auto j = nlohmann::json::parse(in, nullptr, false);
        // The order of these tests matters: indexing a non-object by key throws, and indexing a
        // missing key would insert a null.
        if (j.is_discarded() || !j.is_object() || !j.contains("devices") || !j["devices"].is_array()) {
            std::fprintf(stderr, "audio-server: %s is not {\"devices\": [...]}\n", configFile.c_str());
            return 2;
        }
        // A config file replaces the defaults even when its list is empty; then only the --device
        // entries remain.
        defaults = false;
        for (const auto& d : j["devices"]) {
            // One bad entry stops the start, so the server never runs with part of the configured
            // hardware.
            if (!AddDevice(options, d)) {
                return 2;
            }
        }
    }
    if (defaults) {
        options.hardware.insert(options.hardware.begin(),
                                {HardwareConfig::DefaultMicrophone(), HardwareConfig::DefaultSpeakers()});
    }
    for (const auto& j : extra) {
        if (!AddDevice(options, j)) {
            return 2;
        }
    }
    if (!resumeFile.empty()) {
        options.resumed = ReadJson(resumeFile);
        // The file serves a single restart, so it goes once its content is in memory. If it could
        // not be parsed, resumed is no object and the hardware built from the options stays.
        std::filesystem::remove(resumeFile);
        if (options.resumed.is_object() && options.resumed.contains("hardware")) {
            // The hardware as it was when the server went down, whatever the options said.
            options.hardware.clear();
            for (const auto& d : options.resumed["hardware"]) {
                if (!AddDevice(options, d)) {
                    return 2;
                }
            }
        }
    }
    Server server(options);
    return server.Run();
}
