// The test controls' view of the server: its devices, processes and drivers as JSON.
#include "Server.hpp"
#include "Realtime.hpp"

#include <unistd.h>

namespace korvalen::audio {

// Every IO procedure the process has registered, started or not: a procedure a client forgot to
// destroy, or one left on a device that went away, is otherwise invisible. "running" means the
// server calls it (started, on a device that is still there); a gone device is shown by its old id.
nlohmann::json Server::IOProcsLocked(pid_t pid)
{
    using nlohmann::json;
    json procs = json::array();
    for (const Connection* c : connections_) {
        if (c->pid != pid) {
            continue;
        }
        for (const auto& [id, proc] : c->procs) {
            const auto device = DeviceLocked(proc.device);
            procs.push_back({{"id", id},
                             {"device", device ? json(device->UID()) : json(proc.device)},
                             {"running", proc.started && device != nullptr && !device->IO().Silenced(proc.clientID)}});
        }
    }
    return procs;
}

nlohmann::json Server::StateLocked()
{
    using nlohmann::json;
    json devices = json::array();
    for (const auto& [id, device] : devices_) {
        json pids = json::array();
        for (pid_t pid : device->IO().ClientPIDs()) {
            pids.push_back(pid);
        }
        json d{{"id", id},
               {"name", device->Name()},
               {"uid", device->UID()},
               {"kind", device->IsHardware() ? "hardware" : "driver"},
               {"rate", device->NominalRate()},
               {"inputChannels", device->InputChannels()},
               {"outputChannels", device->OutputChannels()},
               {"running", device->IO().Running()},
               {"clients", pids},
               {"cycles", device->IO().Cycles()},
               {"overloads", device->IO().Overloads()},
               {"lateOutputs", device->IO().LateOutputs()},
               {"peak", device->IO().Peak()}};
        if (device->IsHardware()) {
            d["config"] = static_cast<HardwareDevice&>(*device).Config().ToJson();
        }
        devices.push_back(d);
    }
    json processes = json::array();
    for (const auto& [pid, process] : processes_) {
        processes.push_back({{"id", process.id},
                             {"pid", pid},
                             {"bundleID", process.bundleID},
                             {"runningInput", ProcessRunsLocked(pid, true, false)},
                             {"runningOutput", ProcessRunsLocked(pid, false, true)},
                             {"ioProcs", IOProcsLocked(pid)}});
    }
    json plugIns = json::array();
    for (const auto& p : plugIns_) {
        plugIns.push_back({{"id", p->PlugInObject()}, {"bundleID", p->BundleID()}, {"path", p->Path()}});
    }
    auto uidOf = [&](AudioObjectID id) -> json {
        auto d = DeviceLocked(id);
        return d ? json(d->UID()) : json(nullptr);
    };
    json state{{"devices", devices},
                {"processes", processes},
                {"plugIns", plugIns},
                {"driverLoaded", !plugIns_.empty()},
                {"defaultInput", uidOf(defaultInput_)},
                {"defaultOutput", uidOf(defaultOutput_)},
                {"refuseDefaultInput", refuseDefaultInput_},
                {"bufferFrames", options_.bufferFrames},
                {"realtimeAllocations", RealtimeAllocations()},
                {"listeners", notifier_.Count()},
                {"pid", getpid()}};
    EventStateLocked(state);
    return state;
}

}  // namespace korvalen::audio
