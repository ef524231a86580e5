// The audio server's socket, message by message: a real server runs inside this process (its
// driver bundles and two simulated hardware devices, socket in a private temporary folder), and
// each input is one client connection's worth of requests, sent whole while the replies are read.
//
// The server's drivers: the product's and, where it is built, the loopback driver written for a
// Mac, whose box and selector control the messages may reach.
//
// Input: a first byte of 0xFF sends the rest as it stands (framing, magic and sizes included).
// Otherwise a sequence of messages, each an op byte (an index into the protocol's ops; 0xF0 and
// above: the op is the next four bytes), a 16-bit payload length and the payload; the header is
// made for it with the right magic and size.
//
// The server keeps what a client changes (devices added or removed, their formats, the refusal of
// default-input writes, a sleep); after each input the hardware devices are put back as they were,
// the refusal is lifted and the machine woken, so that inputs do not build on one another (a
// timeline's events still to come may yet run during later inputs). An input that would add a
// device playing a WAV file, directly or in a timeline, is not sent at all: the path would let it
// open any file of this machine (a FIFO would hang the run), which is not the socket's business.
// The server's own reading of the description decides, so no spelling of it (a JSON escape, raw
// mode) gets past. The in-process server cannot restart (that would run the program anew).
#include "ControlClient.hpp"
#include "DeviceIO.hpp"
#include "FuzzInput.hpp"
#include "HardwareDevice.hpp"
#include "Protocol.hpp"
#include "Server.hpp"
#include "Transport.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace korvalen::audio;
using korvalen::fuzz::FuzzInput;

constexpr Op kOps[] = {
    Op::Hello,        Op::HasProperty,   Op::IsSettable,   Op::GetSize,         Op::GetData,
    Op::SetData,      Op::DataKind,      Op::CreateIOProc, Op::DestroyIOProc,   Op::StartIOProc,
    Op::StopIOProc,   Op::ControlState,  Op::ControlAddDevice, Op::ControlRemoveDevice,
    Op::ControlRefuseDefaultInput,
};

// The server's hardware devices before any input, by UID, with their descriptions.
std::map<std::string, nlohmann::json> gBaseline;

std::map<std::string, nlohmann::json> HardwareDevices(ControlClient& control)
{
    std::map<std::string, nlohmann::json> devices;
    if (const auto state = control.State()) {
        for (const auto& device : state->value("devices", nlohmann::json::array())) {
            if (device.value("kind", "") == "hardware") {
                devices[device.value("uid", "")] = device.value("config", nlohmann::json::object());
            }
        }
    }
    return devices;
}

// Builds the byte stream of one connection from the input; `controls` tells whether it may
// change the server's devices or refusal.
std::string Stream(const uint8_t* data, size_t size, bool& controls)
{
    controls = true;
    if (size > 0 && data[0] == 0xFF) {
        return std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    controls = false;
    FuzzInput in(data, size);
    std::string stream;
    while (!in.Empty()) {
        const uint8_t pick = in.Byte();
        const uint32_t op = pick >= 0xF0 ? in.Scalar<uint32_t>() : uint32_t(kOps[pick % std::size(kOps)]);
        const std::string payload = in.Piece(kMaxPayload);
        controls = controls || op >= uint32_t(Op::ControlAddDevice);
        const MessageHeader header{kMagic, op, uint32_t(payload.size()), 0};
        stream.append(reinterpret_cast<const char*>(&header), sizeof header);
        stream += payload;
    }
    return stream;
}

// Whether a message of the stream, read as the server reads it up to the first it would refuse,
// adds a device that plays a file.
bool OpensAFile(const std::string& stream)
{
    size_t at = 0;
    MessageHeader header{};
    while (stream.size() - at >= sizeof header) {
        std::memcpy(&header, stream.data() + at, sizeof header);
        at += sizeof header;
        if (header.magic != kMagic || header.size > kMaxPayload || header.size > stream.size() - at) {
            return false;
        }
        auto playsAFile = [](const nlohmann::json& description) {
            std::string error;
            const auto config = HardwareConfig::FromJson(description, error);
            return config && config->signal == HardwareConfig::Signal::Wav;
        };
        if (header.op == uint32_t(Op::ControlAddDevice) || header.op == uint32_t(Op::ControlTimeline)) {
            Reader in(reinterpret_cast<const uint8_t*>(stream.data() + at), header.size);
            const auto j = nlohmann::json::parse(in.Str(), nullptr, false);
            if (in.Ok() && header.op == uint32_t(Op::ControlAddDevice) && playsAFile(j)) {
                return true;
            }
            // A timeline is a list, or {"events": list}, of events, "add-device" ones with a "device".
            const auto& list = j.is_object() && j.contains("events") ? j["events"] : j;
            if (in.Ok() && header.op == uint32_t(Op::ControlTimeline) && list.is_array()) {
                for (const auto& event : list) {
                    if (event.is_object() && event.contains("device") && playsAFile(event["device"])) {
                        return true;
                    }
                }
            }
        }
        at += header.size;
    }
    return false;
}

// Writes the stream while reading whatever comes back, then reads until the server closes: the
// server has then finished with the connection.
void Exchange(const std::string& stream)
{
    const int fd = ConnectToServer(5000, 5000);
    if (fd < 0) {
        std::fprintf(stderr, "server_messages: the in-process server does not answer\n");
        std::abort();
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    bool writing = true;
    char sink[65536];
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    constexpr auto kPatience = 30s;  // the server has this long for each next step
    auto silence = Clock::now() + kPatience;
    for (;;) {
        if (writing && sent == stream.size()) {
            shutdown(fd, SHUT_WR);
            writing = false;
        }
        pollfd p{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        // libFuzzer's timeout alarm lands on this thread every few seconds: an interrupted wait
        // is waited again, for what is left of the time the server has to answer.
        const int ready = poll(&p, 1, int(std::max<long long>(0, (silence - Clock::now()) / 1ms)));
        if (ready < 0 && errno == EINTR && Clock::now() < silence) {
            continue;
        }
        if (ready <= 0) {
            std::fprintf(stderr, "server_messages: the server stopped answering (%s)\n",
                         ready == 0 ? "30 s without a byte" : std::strerror(errno));
            if (std::getenv("KORVALEN_FUZZ_HANG_GDB")) {
                const std::string command =
                    "gdb -p " + std::to_string(getpid()) + " -batch -ex 'thread apply all bt' >&2";
                (void)std::system(command.c_str());
            }
            std::abort();
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = recv(fd, sink, sizeof sink, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                break;  // closed by the server: done, whether or not everything was sent
            }
            if (got > 0) {
                silence = Clock::now() + kPatience;
            }
        }
        if (writing && (p.revents & POLLOUT)) {
            const ssize_t put = send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (put > 0) {
                sent += size_t(put);
                silence = Clock::now() + kPatience;
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                writing = false;  // the server closed early (a malformed message)
                shutdown(fd, SHUT_WR);
            }
        }
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = (std::filesystem::temp_directory_path() / "korvalen-fuzz-server-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::setenv("KORVALEN_AUDIO_SERVER_DIR", dir.c_str(), 1);
    ServerOptions options;
    options.plugInsDir = KORVALEN_PLUGIN_DIR;
#if defined(KORVALEN_MAC_PLUGIN_DIR)
    // Both drivers in one folder: the product's, and the Mac loopback with its box and controls
    // (its objects are numbered from 0x02000000, after the product's).
    const std::filesystem::path plugIns = std::filesystem::path(dir) / "plug-ins";
    std::filesystem::create_directories(plugIns);
    for (const std::filesystem::path& bundle : {std::filesystem::path(KORVALEN_PLUGIN_DIR) / "KorvalenMic.driver",
                                               std::filesystem::path(KORVALEN_MAC_PLUGIN_DIR) / "MacLoopback.driver"}) {
        std::filesystem::create_directory_symlink(bundle, plugIns / bundle.filename());
    }
    options.plugInsDir = plugIns.string();
#endif
    options.hardware = {HardwareConfig::DefaultMicrophone(), HardwareConfig::DefaultSpeakers()};
    options.bufferFrames = 512;
    // Lives, and serves, until the process ends.
    auto* server = new Server(options);
    std::thread([server] { server->Run(); }).detach();
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = ConnectToServer(100, 1000);
        if (fd >= 0) {
            close(fd);
            ControlClient control;
            gBaseline = HardwareDevices(control);
            std::fprintf(stderr, "server_messages: server in %s with %zu hardware devices\n", dir.c_str(),
                         gBaseline.size());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "server_messages: the in-process server did not start\n");
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bool controls = false;
    const std::string stream = Stream(data, size, controls);
    if (OpensAFile(stream)) {
        return 0;
    }
    Exchange(stream);
    if (!controls) {
        return 0;
    }

    ControlClient control;
    control.RefuseDefaultInput(false);
    DeviceIO::SetAsleep(false);
    const auto now = HardwareDevices(control);
    for (const auto& [uid, config] : now) {
        if (!gBaseline.count(uid)) {
            control.RemoveDevice(uid);
        }
    }
    for (const auto& [uid, config] : gBaseline) {
        std::string error;
        if (!now.count(uid)) {
            control.AddDevice(config, error);
        } else if (now.at(uid).value("rate", 0.0) != config.value("rate", 0.0) ||
                   now.at(uid).value("channels", 0U) != config.value("channels", 0U)) {
            control.SetFormat(uid, config.value("rate", 0.0), config.value("channels", 0U), 0, error);
        }
    }
    return 0;
}
