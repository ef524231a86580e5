#include "Server.hpp"

#include "DriverDevice.hpp"
#include "Transport.hpp"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvalen::audio {

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() = default;

// ---- Setup -------------------------------------------------------------------------------------

void Server::LoadPlugIns()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (options_.plugInsDir.empty() || !fs::is_directory(options_.plugInsDir, ec)) {
        std::fprintf(stderr, "audio-server: no plug-ins folder %s; no driver loaded\n", options_.plugInsDir.c_str());
        return;
    }
    std::vector<fs::path> bundles;
    for (const auto& entry : fs::directory_iterator(options_.plugInsDir, ec)) {
        if (entry.path().extension() == ".driver" && entry.is_directory(ec)) {
            bundles.push_back(entry.path());
        }
    }
    std::sort(bundles.begin(), bundles.end());
    for (const auto& bundle : bundles) {
        std::string error;
        const AudioObjectID base = PlugIn::kIdSpan * AudioObjectID(plugIns_.size() + 1);
        auto plugIn = PlugIn::Load(
            bundle.string(), base,
            [this](PlugIn& p, AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
                PublishDriverChange(p, object, count, addresses);
                OnDriverChange();
            },
            error);
        if (!plugIn) {
            std::fprintf(stderr, "audio-server: skipping %s: %s\n", bundle.c_str(), error.c_str());
            continue;
        }
        if (options_.verbose) {
            std::fprintf(stderr, "audio-server: loaded %s (%s)\n", plugIn->BundleID().c_str(), bundle.c_str());
        }
        plugIns_.push_back(std::move(plugIn));
    }
}

void Server::AddDefaultDevices()
{
    std::lock_guard lock(mutex_);
    for (const auto& config : options_.hardware) {
        std::string error;
        auto device = HardwareDevice::Create(nextHardwareID_, options_.bufferFrames, config, error);
        if (!device) {
            std::fprintf(stderr, "audio-server: device %s: %s\n", config.name.c_str(), error.c_str());
            continue;
        }
        ++nextHardwareID_;
        devices_[device->ID()] = std::move(device);
    }
    FixDefaultsLocked();
}

void Server::OnDriverChange()
{
    std::lock_guard lock(changeMutex_);
    dirty_ = true;
    ++changes_;
    changed_.notify_all();
}

void Server::RefresherMain()
{
    for (;;) {
        {
            std::unique_lock lock(changeMutex_);
            changed_.wait(lock, [this] { return dirty_ || stopping_; });
            if (stopping_) {
                return;
            }
        }
        RefreshDriverDevices();
    }
}

void Server::RefreshDriverDevices()
{
    std::lock_guard refresh(refreshMutex_);
    RefreshDriverDevicesLocked();
}

void Server::RefreshDriverDevicesLocked()
{
    uint64_t covers;
    {
        std::lock_guard lock(changeMutex_);
        dirty_ = false;
        covers = changes_;
    }
    // Ask the drivers without holding the tables' lock; reconcile under it.
    std::vector<std::unique_ptr<DriverDevice>> listed;
    for (auto& plugIn : plugIns_) {
        for (AudioObjectID local : plugIn->ReadIDs(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList)) {
            if (auto device = DriverDevice::Probe(*plugIn, local, options_.bufferFrames)) {
                listed.push_back(std::move(device));
            }
        }
    }
    std::lock_guard lock(mutex_);
    std::set<AudioObjectID> present;
    for (auto& device : listed) {
        present.insert(device->ID());
        driverDevicesSeen_.insert(device->ID());
        auto it = devices_.find(device->ID());
        if (it == devices_.end()) {
            if (options_.verbose) {
                std::fprintf(stderr, "audio-server: device appeared: %s%s\n", device->Name().c_str(),
                             device->IsHidden() ? " (hidden)" : "");
            }
            devices_[device->ID()] = std::move(device);
        } else {
            static_cast<DriverDevice&>(*it->second).TakeHidden(*device);
        }
    }
    std::vector<AudioObjectID> gone;
    for (const auto& [id, device] : devices_) {
        if (!device->IsHardware() && !present.count(id)) {
            gone.push_back(id);
        }
    }
    for (AudioObjectID id : gone) {
        if (options_.verbose) {
            std::fprintf(stderr, "audio-server: device disappeared: %s\n", devices_[id]->Name().c_str());
        }
        RemoveDeviceLocked(id);
    }
    FixDefaultsLocked();
    PublishChangesLocked();
    refreshedUpTo_ = covers;
}

std::shared_ptr<Device> Server::DeviceLocked(AudioObjectID id)
{
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<Device> Server::DeviceByUIDLocked(const std::string& uid)
{
    for (const auto& [id, device] : devices_) {
        if (device->UID() == uid) {
            return device;
        }
    }
    return nullptr;
}

void Server::RemoveDeviceLocked(AudioObjectID id)
{
    auto device = DeviceLocked(id);
    if (!device) {
        return;
    }
    devices_.erase(id);
    for (auto& client : device->IO().RemoveAll()) {
        device->StopClient(client->clientID, client->pid, client->bundleID);
    }
    for (Connection* c : connections_) {
        for (auto& [procID, proc] : c->procs) {
            if (proc.device == id) {
                proc.started = false;
            }
        }
    }
    FixDefaultsLocked();
}

void Server::FixDefaultsLocked()
{
    // A default device that is gone (or none at all) falls back to the first device that may be
    // the default, as a Mac does when the chosen device is unplugged.
    auto pick = [&](AudioObjectID current, bool input) -> AudioObjectID {
        if (current != 0 && devices_.count(current)) {
            return current;
        }
        for (const auto& [id, device] : devices_) {
            if (device->IsHardware() && device->CanBeDefault(input)) {
                return id;
            }
        }
        return 0;
    };
    defaultInput_ = pick(defaultInput_, true);
    defaultOutput_ = pick(defaultOutput_, false);
}

bool Server::ProcessRunsLocked(pid_t pid, bool input, bool output)
{
    for (Connection* c : connections_) {
        if (c->pid != pid) {
            continue;
        }
        for (const auto& [id, proc] : c->procs) {
            if (!proc.started) {
                continue;
            }
            auto device = DeviceLocked(proc.device);
            if (!device) {
                continue;
            }
            if ((input && device->InputChannels() > 0) || (output && device->OutputChannels() > 0)) {
                return true;
            }
        }
    }
    return false;
}

// ---- Main loop ---------------------------------------------------------------------------------

int Server::Run()
{
    // Signals arrive through a descriptor: block them before any thread (a driver's included)
    // exists, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    const std::string dir = ServerDirectory();
    std::string error;
    if (!PreparePrivateDirectory(dir, error)) {
        std::fprintf(stderr, "audio-server: %s\n", error.c_str());
        return 1;
    }
    // One server per user: the lock is held for the server's life; a socket left by a server
    // that died is stale and replaced.
    const std::string lockPath = dir + "/" + kLockName;
    const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "audio-server: another audio server is already running (%s)\n", SocketPath().c_str());
        return 1;
    }
    const std::string path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "audio-server: socket path too long: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd, 64) != 0) {
        std::fprintf(stderr, "audio-server: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }

    LoadPlugIns();
    PrepareEvents();
    AddDefaultDevices();
    RefreshDriverDevices();
    std::thread refresher([this] { RefresherMain(); });
    StartEvents();

    std::fprintf(stderr, "audio-server: listening on %s (%zu plug-in%s, %u-frame buffers)\n", path.c_str(),
                 plugIns_.size(), plugIns_.size() == 1 ? "" : "s", options_.bufferFrames);
    bool restarting = false;
    for (;;) {
        pollfd fds[3] = {{listenFd, POLLIN, 0}, {signalFd, POLLIN, 0}, {restartFd_, POLLIN, 0}};
        if (poll(fds, restartFd_ >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            break;
        }
        if (restartFd_ >= 0 && (fds[2].revents & POLLIN)) {
            restarting = true;
            break;
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // The folder is private already; still, serve only our own user.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            close(fd);
            continue;
        }
        std::thread([this, fd, pid = cred.pid] { Serve(fd, pid); }).detach();
    }

    // Shut down: stop every device's IO (so the drivers see their clients go), then leave without
    // running static destructors under the drivers' own threads.
    close(listenFd);
    unlink(path.c_str());
    {
        std::lock_guard lock(changeMutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    refresher.join();
    nlohmann::json restartState;
    const uint32_t downMs = restartDownMs_.load();
    {
        std::lock_guard lock(mutex_);
        closingAll_ = true;
        for (Connection* c : connections_) {
            for (auto& [id, proc] : c->procs) {
                StopProcLocked(*c, proc);
            }
            shutdown(c->fd, SHUT_RDWR);
        }
        if (restarting) {
            restartState = RestartStateLocked(downMs);
        }
    }
    if (restarting) {
        ExecRestart(restartState, downMs);
    }
    std::fprintf(stderr, "audio-server: stopped\n");
    std::fflush(stderr);
    _exit(0);
}

}  // namespace korvalen::audio
