// One thread per client connection: the requests of the socket protocol, answered in order.
#include "Server.hpp"
#include "Transport.hpp"

#include <CoreAudio/AudioHardware.h>

#include <utility>

#include <unistd.h>

namespace korvalen::audio {

// Runs the request loop of a client connection and counts the connections that make up a client
// process. Serve reads a message, Handle decodes it and calls the matching Server method, changes
// are published, and then the reply goes out. The loop ends when receiving or sending fails, when
// Handle returns false, or when the connection has become a listener; CloseConnection then undoes
// what the connection set up. Handle is entered without mutex_ held, and its branches that call
// the Locked methods take it themselves.
void Server::EnsureProcess(Connection& c)
{
    if (c.isProcess || c.controlOnly) {
        return;
    }
    std::lock_guard lock(mutex_);
    // operator[] creates a missing entry with a count of 0, which is how a new process is
    // recognised. If a pid opens two connections, the first gets an id, say 0x10000, and the
    // second only raises the count to 2. The bundle ID stays that of the first connection.
    Process& p = processes_[c.pid];
    if (p.connections == 0) {
        p.id = nextProcessID_++;
        p.pid = c.pid;
        p.bundleID = c.bundleID;
    }
    ++p.connections;
    c.isProcess = true;
}

bool Server::Handle(Connection& c, const MessageHeader& header, const std::vector<uint8_t>& payload, int32_t& status,
                    Writer& reply, int& passFd)
{
    Reader in(payload.data(), payload.size());
    const auto op = static_cast<Op>(header.op);
    auto readAddress = [&](AudioObjectPropertyAddress& a) {
        a.mSelector = in.U32();
        a.mScope = in.U32();
        a.mElement = in.U32();
    };
    auto readQualifier = [&](ValueKind& kind, std::string& q) {
        kind = static_cast<ValueKind>(in.U32());
        q = in.Str();
    };
    status = kAudioHardwareNoError;
    // Hello and Listen return before EnsureProcess, so neither creates a process object on its
    // own.
    if (op == Op::Hello) {
        const uint32_t version = in.U32();
        const uint32_t flags = in.U32();
        std::string bundle = in.Str();
        if (!in.Ok() || version != kProtocolVersion) {
            status = kAudioHardwareIllegalOperationError;
            return false;
        }
        // Once the connection counts towards a process, a later Hello still succeeds but leaves
        // the identity and the control-only flag as they are.
        if (!c.isProcess) {
            c.controlOnly = (flags & kHelloControlOnly) != 0;
            c.bundleID = std::move(bundle);
        }
        return true;
    }
    if (op == Op::Listen) {
        // Registered before the reply: nothing that happens after the caller hears back is missed.
        if (!c.listener) {
            c.listener = notifier_.Add(c.fd);
        }
        status = c.listener ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
        reply.U64(instance_);  // a client that knew another one learns that the server restarted
        return c.listener != nullptr;
    }
    // Relies on the numbering of Op: client requests lie below ControlState, controls from there
    // up. A new client request numbered above it would not create a process object.
    if (header.op < uint32_t(Op::ControlState)) {
        EnsureProcess(c);
    }
    switch (op) {
    case Op::HasProperty:
    case Op::IsSettable:
    case Op::DataKind:
    case Op::GetSize:
    case Op::GetData:
    case Op::SetData: {
        const AudioObjectID object = in.U32();
        AudioObjectPropertyAddress address{};
        readAddress(address);
        Request r{c, object, address, ValueKind::Bytes, {}};
        // These three requests carry a qualifier between the address and their own fields. Reading
        // it for the others, or later, would shift the fields that follow.
        if (op == Op::GetSize || op == Op::GetData || op == Op::SetData) {
            readQualifier(r.qualifierKind, r.qualifier);
        }
        if (op == Op::HasProperty || op == Op::IsSettable || op == Op::DataKind) {
            if (!in.Ok()) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            bool flag = false;
            ValueKind kind = ValueKind::Bytes;
            status = op == Op::HasProperty ? HasProperty(r, flag) : op == Op::IsSettable ? IsSettable(r, flag) : KindOf(r, kind);
            // Written on failure too, with false or Bytes unless the call set something else, so
            // the reply has the same layout whatever the status.
            reply.U32(op == Op::DataKind ? uint32_t(kind) : uint32_t(flag));
            return true;
        }
        if (r.qualifierKind != ValueKind::Bytes && r.qualifierKind != ValueKind::String) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        if (op == Op::GetSize) {
            if (!in.Ok()) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            UInt32 size = 0;
            status = GetSize(r, size);
            reply.U32(size);
        } else if (op == Op::GetData) {
            const uint32_t capacity = in.U32();
            if (!in.Ok()) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            Value v;
            status = GetData(r, capacity, v);
            reply.U32(uint32_t(v.kind));
            // The kind is sent in any case, but the bytes only on success: whatever a failed
            // getter left in the value stays here.
            reply.Str(status == kAudioHardwareNoError ? v.bytes : std::string());
        } else {
            Value v;
            v.kind = static_cast<ValueKind>(in.U32());
            v.bytes = in.Str();
            // The kind is a raw number from the socket, so its range is checked before SetData
            // sees it. NullString is the highest value accepted; a kind added after it needs this
            // bound moved.
            if (!in.Ok() || uint32_t(v.kind) > uint32_t(ValueKind::NullString)) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            status = SetData(r, v);
        }
        return true;
    }
    case Op::CreateIOProc: {
        const AudioObjectID device = in.U32();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        uint32_t id = 0;
        status = CreateIOProc(c, device, id);
        reply.U32(id);
        return true;
    }
    case Op::DestroyIOProc:
    case Op::StartIOProc:
    case Op::StopIOProc: {
        const AudioObjectID device = in.U32();
        const uint32_t id = in.U32();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        if (op == Op::DestroyIOProc) {
            status = DestroyIOProc(c, device, id);
        } else if (op == Op::StopIOProc) {
            status = StopIOProc(c, device, id);
        } else {
            IOShape shape{};
            // A descriptor put in passFd belongs to Serve from here on: it goes out with the reply
            // and is then closed.
            status = StartIOProc(c, device, id, shape, passFd);
            reply.Raw(&shape, sizeof shape);
        }
        return true;
    }
    case Op::ControlState: {
        std::lock_guard lock(mutex_);
        // Bundle IDs arrive from clients as any bytes: text that is not UTF-8 is shown with
        // replacement characters, where the serializer would otherwise throw out of this thread.
        reply.Str(StateLocked().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return true;
    }
    case Op::ControlAddDevice: {
        const std::string text = in.Str();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        std::string error;
        AudioObjectID id = 0;
        std::lock_guard lock(mutex_);
        // With exceptions off, malformed text gives a discarded JSON value instead of a throw, and
        // AddHardwareLocked has to cope with one.
        status = AddHardwareLocked(nlohmann::json::parse(text, nullptr, false), id, error);
        reply.U32(id);
        reply.Str(error);
        return true;
    }
    case Op::ControlRemoveDevice: {
        const std::string uid = in.Str();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        std::lock_guard lock(mutex_);
        auto device = DeviceByUIDLocked(uid);
        // A driver's device is answered like an unknown UID: this control removes simulated
        // hardware only.
        if (!device || !device->IsHardware()) {
            status = kAudioHardwareBadDeviceError;
            return true;
        }
        RemoveDeviceLocked(device->ID());
        return true;
    }
    case Op::ControlRefuseDefaultInput: {
        const uint32_t refuse = in.U32();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        std::lock_guard lock(mutex_);
        refuseDefaultInput_ = refuse != 0;
        return true;
    }
    case Op::ControlSetFormat:
    case Op::ControlRestart:
    case Op::ControlSleep:
    case Op::ControlStall:
    case Op::ControlTimeline:
    case Op::ControlRefuseStart: {
        std::string error;
        // Called without mutex_, unlike the controls above. The mutex is not recursive, so locking
        // here would deadlock with any locking further down.
        status = HandleEventControl(op, in, error);
        c.restartAfterReply = op == Op::ControlRestart && status == kAudioHardwareNoError;
        reply.Str(error);
        return true;
    }
    default:
        status = kAudioHardwareUnsupportedOperationError;
        return true;
    }
}

void Server::CloseConnection(Connection& c)
{
    std::lock_guard lock(mutex_);
    // Procedures are stopped while their entries still exist, since StopProcLocked works on the
    // entry itself.
    for (auto& [id, proc] : c.procs) {
        StopProcLocked(c, proc);
    }
    c.procs.clear();
    if (c.isProcess) {
        auto it = processes_.find(c.pid);
        // Dropping the entry at zero is what lets EnsureProcess take a count of 0 for a new
        // process; the same pid connecting again gets a new id.
        if (it != processes_.end() && --it->second.connections == 0) {
            processes_.erase(it);
        }
    }
    connections_.erase(&c);
    PublishChangesLocked();
}

void Server::Serve(int fd, pid_t pid)
{
    // Lives on this thread's stack while connections_ holds its address, so every way out of the
    // loop must pass through CloseConnection.
    Connection c;
    c.fd = fd;
    c.pid = pid;
    {
        std::lock_guard lock(mutex_);
        connections_.insert(&c);
    }
    MessageHeader header{};
    std::vector<uint8_t> payload;
    for (;;) {
        if (ReceiveMessage(fd, header, payload, nullptr) != ReceiveResult::Ok) {
            break;
        }
        int32_t status = 0;
        Writer reply;
        int passFd = -1;
        const bool keep = Handle(c, header, payload, status, reply, passFd);
        {
            // Told before the reply, so that a caller whose call changed something finds the
            // notification on its way when the call returns.
            std::lock_guard lock(mutex_);
            PublishChangesLocked();
        }
        const bool sent = SendMessage(fd, header.op, status, reply.Data(), passFd);
        // Closed whether or not the send worked; otherwise each started procedure would leave a
        // descriptor open in the server.
        if (passFd >= 0) {
            close(passFd);
        }
        if (std::exchange(c.restartAfterReply, false)) {
            TriggerRestart();
        }
        // After a successful Listen no more requests are read here: the thread leaves the loop and
        // hands the socket to the notifier.
        if (!keep || !sent || c.listener) {
            break;
        }
    }
    if (c.listener) {
        notifier_.Serve(c.listener);  // returns at once on a connection that is broken already
    }
    CloseConnection(c);
    // Closed last, because the number can be reused by a new connection as soon as it is free.
    close(fd);
}

}  // namespace korvalen::audio
