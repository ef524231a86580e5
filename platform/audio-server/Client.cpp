// The CoreAudio hardware client calls, served by the audio server over its socket.
//
// One connection per process, made on the first call (and again after the server went away),
// used by one call at a time. IO procedures run on a thread of their own per started procedure,
// fed through the shared block the server hands over when the procedure starts (SharedIO.hpp).
#include "Protocol.hpp"
#include "SharedIO.hpp"
#include "Transport.hpp"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

namespace korvalen::audio {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kReplyTimeoutMs = 10000;

std::string OwnBundleID()
{
    if (const char* id = std::getenv("KORVALEN_BUNDLE_ID"); id && *id) {
        return id;
    }
    return program_invocation_short_name ? program_invocation_short_name : "";
}

class ServerConnection {
public:
    // Sends one request and waits for its reply. Any failure of the transport closes the
    // connection and reads as "no server".
    OSStatus Call(Op op, const Writer& request, std::vector<uint8_t>& reply, int* receivedFd = nullptr)
    {
        std::lock_guard lock(mutex_);
        // A connection kept from earlier calls may lead to a server that has since gone (and
        // perhaps been restarted): a request it never answered is tried once more on a new one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = fd_ >= 0;
            if (fd_ < 0 && !Connect()) {
                return kAudioHardwareNotRunningError;
            }
            MessageHeader header{};
            if (!SendMessage(fd_, uint32_t(op), 0, request.Data())) {
                Disconnect();
                if (reused) {
                    continue;
                }
                return kAudioHardwareNotRunningError;
            }
            const ReceiveResult result = ReceiveMessage(fd_, header, reply, receivedFd);
            if (result == ReceiveResult::Ok && header.op == uint32_t(op)) {
                return header.status;
            }
            const bool closed = result == ReceiveResult::Closed;
            Disconnect();
            if (!(reused && closed)) {
                break;
            }
        }
        return kAudioHardwareNotRunningError;
    }

private:
    bool Connect()
    {
        fd_ = ConnectToServer(kConnectTimeoutMs, kReplyTimeoutMs);
        if (fd_ < 0) {
            return false;
        }
        Writer hello;
        hello.U32(kProtocolVersion);
        hello.U32(0);
        hello.Str(OwnBundleID());
        MessageHeader header{};
        std::vector<uint8_t> reply;
        if (!SendMessage(fd_, uint32_t(Op::Hello), 0, hello.Data()) ||
            ReceiveMessage(fd_, header, reply, nullptr) != ReceiveResult::Ok || header.status != 0) {
            Disconnect();
            return false;
        }
        return true;
    }
    void Disconnect()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }

    std::mutex mutex_;
    int fd_ = -1;
};

// Lives until the process ends: IO threads and late callers may still use it during exit.
ServerConnection& Server()
{
    static auto* connection = new ServerConnection();
    return *connection;
}

// One IO procedure registered by this process.
struct ClientProc {
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    uint32_t serverID = 0;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    SharedHeader* block = nullptr;  // owned and unmapped by the thread
};

std::mutex gProcsMutex;
std::map<const ClientProc*, std::unique_ptr<ClientProc>>& Procs()
{
    static auto* procs = new std::map<const ClientProc*, std::unique_ptr<ClientProc>>();
    return *procs;
}

ClientProc* Lookup(AudioDeviceIOProcID id)
{
    auto it = Procs().find(reinterpret_cast<const ClientProc*>(id));
    return it == Procs().end() ? nullptr : it->second.get();
}

// An AudioBufferList with room for one buffer per stream of a direction.
union BufferLists {
    AudioBufferList list;
    unsigned char bytes[offsetof(AudioBufferList, mBuffers) + kMaxStreams * sizeof(AudioBuffer)];
};

// One buffer per stream over the slot's frames of a direction (stream after stream, each `stride`
// frames long); a stream whose 'suse' flag is off gets no data pointer but its size.
void FillBuffers(BufferLists& lists, const SharedShape& shape, float* frames, uint32_t stride, uint32_t frameCount,
                 uint32_t on)
{
    lists.list.mNumberBuffers = shape.streams;
    size_t offset = 0;
    for (uint32_t i = 0; i < shape.streams; ++i) {
        AudioBuffer& b = lists.list.mBuffers[i];
        b.mNumberChannels = shape.channels[i];
        b.mDataByteSize = frameCount * shape.channels[i] * UInt32(sizeof(float));
        b.mData = (on >> i & 1U) != 0 ? frames + offset : nullptr;
        offset += size_t(stride) * shape.channels[i];
    }
}

// Whether a slot's shape fits the room of its area (the block is the server's to write, but a
// wrong shape must not send the procedure beyond it).
bool Fits(const SharedShape& shape, uint32_t room)
{
    return shape.streams <= kMaxStreams && uint64_t(shape.Total()) <= room;
}

// The IO thread of one started procedure. It owns the mapping and unmaps it when it ends.
void RunProc(AudioObjectID device, AudioDeviceIOProc proc, void* clientData, void* block, size_t bytes,
             std::shared_ptr<std::atomic<bool>> stop)
{
    auto* header = static_cast<SharedHeader*>(block);
    const SharedLayout layout{header->frames, header->inputChannels, header->outputChannels};
    uint32_t last = header->completed.load(std::memory_order_acquire);
    BufferLists input{};
    BufferLists output{};
    while (!stop->load()) {
        const uint32_t published = header->published.load(std::memory_order_acquire);
        if (published == last) {
            FutexWait(header->published, last, 100);
            continue;
        }
        const uint32_t sequence = published - last > kSharedSlots ? published : last + 1;
        const uint32_t index = sequence % kSharedSlots;
        const SharedSlot slot = header->slots[index];
        const uint32_t frames = std::min(slot.frames, layout.frames);
        if (!Fits(slot.input, layout.inputChannels) || !Fits(slot.output, layout.outputChannels)) {
            header->completed.store(sequence, std::memory_order_release);
            last = sequence;
            continue;
        }

        const uint32_t inputOn = header->inputOn.load();
        const uint32_t outputOn = header->outputOn.load();
        float* out = layout.Output(block, index);
        if (slot.output.Total() > 0) {
            std::memset(out, 0, size_t(layout.frames) * slot.output.Total() * sizeof(float));
        }
        FillBuffers(input, slot.input, layout.Input(block, index), layout.frames, frames, inputOn);
        FillBuffers(output, slot.output, out, layout.frames, frames, outputOn);
        proc(device, &slot.now, &input.list, &slot.inputTime, &output.list, &slot.outputTime, clientData);
        header->completed.store(sequence, std::memory_order_release);
        last = sequence;
    }
    munmap(block, bytes);
}

void StopLocally(ClientProc& p)
{
    if (!p.thread.joinable()) {
        return;
    }
    p.stop->store(true);
    // Wake the thread from its wait at once. Should it have ended and unmapped the block just
    // now, the kernel answers a wake on an unmapped address with an error, nothing worse.
    FutexWake(p.block->published);
    if (p.thread.get_id() == std::this_thread::get_id()) {
        p.thread.detach();  // stopped from inside its own callback: it ends after returning
    } else {
        p.thread.join();
    }
}

void PutAddress(Writer& w, AudioObjectID object, const AudioObjectPropertyAddress& a)
{
    w.U32(object);
    w.U32(a.mSelector);
    w.U32(a.mScope);
    w.U32(a.mElement);
}

// Qualifiers that are CFStrings travel as their text.
void PutQualifier(Writer& w, const AudioObjectPropertyAddress& a, UInt32 size, const void* data)
{
    const bool stringQualifier = a.mSelector == kAudioHardwarePropertyTranslateUIDToDevice ||
                                 a.mSelector == kAudioHardwarePropertyTranslateBundleIDToPlugIn ||
                                 a.mSelector == kAudioHardwarePropertyTranslateUIDToBox;
    if (stringQualifier && size == sizeof(CFStringRef) && data) {
        CFStringRef s = *static_cast<const CFStringRef*>(data);
        std::string text;
        if (s) {
            const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
            text.assign(size_t(std::max<CFIndex>(max, 1)), '\0');
            if (CFStringGetCString(s, text.data(), CFIndex(text.size()), kCFStringEncodingUTF8)) {
                text.resize(std::strlen(text.c_str()));
            } else {
                text.clear();
            }
        }
        w.U32(uint32_t(ValueKind::String));
        w.Str(text);
        return;
    }
    w.U32(uint32_t(ValueKind::Bytes));
    w.Bytes(data, data ? size : 0);
}

bool IsStreamUsage(const AudioObjectPropertyAddress& a) { return a.mSelector == kAudioDevicePropertyIOProcStreamUsage; }

// 'suse' names an IO procedure by its id: the server knows it by its own number.
bool ServerProcNumber(const void* idField, uint64_t& number)
{
    AudioDeviceIOProcID id;
    std::memcpy(&id, idField, sizeof id);
    std::lock_guard lock(gProcsMutex);
    ClientProc* p = Lookup(id);
    if (!p) {
        return false;
    }
    number = p->serverID;
    return true;
}

// ---- Property listeners ------------------------------------------------------------------------

bool Matches(UInt32 wanted, UInt32 changed, UInt32 wildcard) { return wanted == changed || wanted == wildcard || changed == wildcard; }

bool Matches(const AudioObjectPropertyAddress& wanted, const AudioObjectPropertyAddress& changed)
{
    return Matches(wanted.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
           Matches(wanted.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
           Matches(wanted.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

bool SameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b)
{
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// The listeners of this process and the thread that calls them. The thread keeps a connection of
// its own on which the server pushes changes; it calls the listeners one at a time, never holding
// the lock, so a listener may add or remove listeners (itself included). A listener removed from
// another thread is not called afterwards, and the removal waits for a call in progress.
//
// When the server goes away the thread connects again as soon as one answers. A server of
// another instance means a restart: as the macOS library does, every listener is forgotten but
// those of kAudioHardwarePropertyServiceRestarted, which are then told.
class Listeners {
public:
    struct Entry {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerProc proc;
        void* clientData;
    };

    OSStatus Add(const Entry& entry)
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (Same(*e, entry)) {
                return kAudioHardwareNoError;  // already registered: called once per change, as before
            }
        }
        // Listening before the call returns: a change the caller makes next is not missed. A
        // connection to a server that has gone is left to the thread to close; a new one replaces it.
        if (fd_ < 0 || Closed(fd_)) {
            uint64_t instance = 0;
            const int fresh = Listen(instance);
            if (fresh < 0) {
                return kAudioHardwareNotRunningError;
            }
            fd_ = fresh;
            NoteInstanceLocked(instance);
        }
        entries_.push_back(std::make_shared<Entry>(entry));
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { Run(); });
        }
        wake_.notify_all();
        return kAudioHardwareNoError;
    }

    OSStatus Remove(const Entry& entry)
    {
        std::unique_lock lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return Same(*e, entry); });
        if (it == entries_.end()) {
            return kAudioHardwareIllegalOperationError;
        }
        const std::shared_ptr<Entry> removed = *it;
        entries_.erase(it);
        if (std::this_thread::get_id() != thread_.get_id()) {
            idle_.wait(lock, [&] { return calling_ != removed; });
        }
        return kAudioHardwareNoError;
    }

private:
    static bool Same(const Entry& a, const Entry& b)
    {
        return a.object == b.object && SameAddress(a.address, b.address) && a.proc == b.proc &&
               a.clientData == b.clientData;
    }

    // Whether the server has closed the connection (nothing else arrives unasked but notifications,
    // which are left in place).
    static bool Closed(int fd)
    {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) {
            return false;
        }
        if (pfd.revents & (POLLHUP | POLLERR)) {
            return true;
        }
        char byte;
        return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    static bool IsRestartListener(const Entry& e)
    {
        return e.object == kAudioObjectSystemObject &&
               Matches(e.address, {kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                                   kAudioObjectPropertyElementMain});
    }

    // A connection to a server of another instance than the last: the server restarted.
    void NoteInstanceLocked(uint64_t instance)
    {
        if (instance_ != 0 && instance != instance_) {
            entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                          [](const auto& e) { return !IsRestartListener(*e); }),
                           entries_.end());
            // Told are those registered when the restart was noticed, not one added just after.
            restartListeners_ = entries_;
        }
        instance_ = instance;
    }

    // Connects and asks to listen; -1 when there is no server.
    static int Listen(uint64_t& instance)
    {
        const int fd = ConnectToServer(kConnectTimeoutMs, kReplyTimeoutMs);
        if (fd < 0) {
            return -1;
        }
        Writer hello;
        hello.U32(kProtocolVersion);
        hello.U32(kHelloControlOnly);
        hello.Str(OwnBundleID());
        MessageHeader header{};
        std::vector<uint8_t> reply;
        if (SendMessage(fd, uint32_t(Op::Hello), 0, hello.Data()) &&
            ReceiveMessage(fd, header, reply, nullptr) == ReceiveResult::Ok && header.status == 0 &&
            SendMessage(fd, uint32_t(Op::Listen), 0, {}) &&
            ReceiveMessage(fd, header, reply, nullptr) == ReceiveResult::Ok && header.op == uint32_t(Op::Listen) &&
            header.status == 0) {
            Reader r(reply.data(), reply.size());
            instance = r.U64();
            return fd;
        }
        close(fd);
        return -1;
    }

    // Lives as long as the process; reconnects when the server goes away and comes back.
    void Run()
    {
        MessageHeader header{};
        std::vector<uint8_t> payload;
        for (;;) {
            int fd;
            std::vector<std::shared_ptr<Entry>> restartListeners;
            {
                std::lock_guard lock(mutex_);
                fd = fd_;
                restartListeners = std::exchange(restartListeners_, {});
            }
            if (!restartListeners.empty()) {
                Dispatch(kAudioObjectSystemObject,
                         {{kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                           kAudioObjectPropertyElementMain}},
                         &restartListeners);
            }
            if (fd < 0) {
                {
                    // Nobody listens: no connection is needed until someone does.
                    std::unique_lock lock(mutex_);
                    if (entries_.empty() && fd_ < 0) {
                        wake_.wait(lock, [&] { return !entries_.empty() || fd_ >= 0; });
                        continue;
                    }
                }
                uint64_t instance = 0;
                const int fresh = Listen(instance);
                if (fresh < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                std::lock_guard lock(mutex_);
                if (fd_ < 0) {
                    fd_ = fresh;
                    NoteInstanceLocked(instance);
                } else {
                    close(fresh);
                }
                continue;
            }
            // Only this thread closes the connection, so it stays valid while polled.
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, -1) <= 0) {
                continue;
            }
            if (ReceiveMessage(fd, header, payload, nullptr) != ReceiveResult::Ok || header.op != uint32_t(Op::Notify)) {
                std::lock_guard lock(mutex_);
                close(fd);
                if (fd_ == fd) {
                    fd_ = -1;
                }
                continue;
            }
            Reader r(payload.data(), payload.size());
            const AudioObjectID object = r.U32();
            const uint32_t count = r.U32();
            std::vector<AudioObjectPropertyAddress> addresses;
            for (uint32_t i = 0; i < count && r.Ok(); ++i) {
                AudioObjectPropertyAddress a{};
                a.mSelector = r.U32();
                a.mScope = r.U32();
                a.mElement = r.U32();
                addresses.push_back(a);
            }
            if (r.Ok()) {
                Dispatch(object, addresses);
            }
        }
    }

    // Calls the listeners of the object whose addresses match (of `only`, when given).
    void Dispatch(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed,
                  const std::vector<std::shared_ptr<Entry>>* only = nullptr)
    {
        std::vector<std::shared_ptr<Entry>> candidates;
        {
            std::lock_guard lock(mutex_);
            for (const auto& e : only ? *only : entries_) {
                if (e->object == object) {
                    candidates.push_back(e);
                }
            }
        }
        for (const auto& entry : candidates) {
            std::vector<AudioObjectPropertyAddress> matching;
            for (const auto& a : changed) {
                if (Matches(entry->address, a)) {
                    matching.push_back(a);
                }
            }
            if (matching.empty()) {
                continue;
            }
            {
                // Removed meanwhile (perhaps by the listener called just before): not called.
                std::lock_guard lock(mutex_);
                if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) {
                    continue;
                }
                calling_ = entry;
            }
            entry->proc(object, UInt32(matching.size()), matching.data(), entry->clientData);
            {
                std::lock_guard lock(mutex_);
                calling_.reset();
            }
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::condition_variable wake_;  // the thread waits on it while nobody listens
    std::vector<std::shared_ptr<Entry>> entries_;
    std::shared_ptr<Entry> calling_;
    std::thread thread_;
    int fd_ = -1;  // the listening connection; closed only by the thread, once it has ended
    uint64_t instance_ = 0;  // of the server last listened to
    std::vector<std::shared_ptr<Entry>> restartListeners_;  // to be told of a restart by the thread
};

// Lives until the process ends: its thread may be inside a listener while the process exits.
Listeners& ProcessListeners()
{
    static auto* listeners = new Listeners();
    return *listeners;
}

}  // namespace
}  // namespace korvalen::audio

using namespace korvalen::audio;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress)
{
    if (!inAddress) {
        return 0;
    }
    Writer w;
    PutAddress(w, inObjectID, *inAddress);
    std::vector<uint8_t> reply;
    if (Server().Call(Op::HasProperty, w, reply) != kAudioHardwareNoError) {
        return 0;
    }
    Reader r(reply.data(), reply.size());
    const uint32_t has = r.U32();
    return r.Ok() && has != 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable)
{
    if (!inAddress || !outIsSettable) {
        return kAudioHardwareIllegalOperationError;
    }
    Writer w;
    PutAddress(w, inObjectID, *inAddress);
    std::vector<uint8_t> reply;
    const OSStatus status = Server().Call(Op::IsSettable, w, reply);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    Reader r(reply.data(), reply.size());
    const uint32_t settable = r.U32();
    if (!r.Ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    *outIsSettable = settable != 0;
    return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize)
{
    if (!inAddress || !outDataSize) {
        return kAudioHardwareIllegalOperationError;
    }
    Writer w;
    PutAddress(w, inObjectID, *inAddress);
    PutQualifier(w, *inAddress, inQualifierDataSize, inQualifierData);
    std::vector<uint8_t> reply;
    const OSStatus status = Server().Call(Op::GetSize, w, reply);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    Reader r(reply.data(), reply.size());
    const uint32_t size = r.U32();
    if (!r.Ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    *outDataSize = size;
    return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData)
{
    if (!inAddress || !ioDataSize || (!outData && *ioDataSize > 0)) {
        return kAudioHardwareIllegalOperationError;
    }
    Writer w;
    PutAddress(w, inObjectID, *inAddress);
    if (IsStreamUsage(*inAddress)) {
        // The procedure is named inside the buffer the caller filled in.
        uint64_t number = 0;
        if (*ioDataSize < sizeof(void*) || !ServerProcNumber(outData, number)) {
            return kAudioHardwareIllegalOperationError;
        }
        w.U32(uint32_t(ValueKind::Bytes));
        w.Bytes(&number, sizeof number);
    } else {
        PutQualifier(w, *inAddress, inQualifierDataSize, inQualifierData);
    }
    w.U32(*ioDataSize);
    std::vector<uint8_t> reply;
    const OSStatus status = Server().Call(Op::GetData, w, reply);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    Reader r(reply.data(), reply.size());
    const auto kind = static_cast<ValueKind>(r.U32());
    const std::string_view value = r.Bytes();
    if (!r.Ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    if (kind == ValueKind::String) {
        if (*ioDataSize < sizeof(CFStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
        CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(value.data()),
                                                CFIndex(value.size()), kCFStringEncodingUTF8, false);
        if (!s) {
            return kAudioHardwareUnspecifiedError;
        }
        std::memcpy(outData, &s, sizeof s);
        *ioDataSize = sizeof s;
        return kAudioHardwareNoError;
    }
    if (value.size() > *ioDataSize) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (IsStreamUsage(*inAddress) && value.size() >= sizeof(void*)) {
        // Keep the caller's procedure id in place of the server's number.
        std::memcpy(static_cast<char*>(outData) + sizeof(void*), value.data() + sizeof(void*),
                    value.size() - sizeof(void*));
    } else if (!value.empty()) {
        std::memcpy(outData, value.data(), value.size());
    }
    *ioDataSize = UInt32(value.size());
    return kAudioHardwareNoError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData)
{
    if (!inAddress || (!inData && inDataSize > 0)) {
        return kAudioHardwareIllegalOperationError;
    }
    // A value the size of a CFStringRef may be one: the server knows the property's type.
    ValueKind kind = ValueKind::Bytes;
    if (inDataSize == sizeof(CFStringRef)) {
        Writer q;
        PutAddress(q, inObjectID, *inAddress);
        std::vector<uint8_t> reply;
        const OSStatus status = Server().Call(Op::DataKind, q, reply);
        if (status == kAudioHardwareNotRunningError) {
            return status;
        }
        Reader r(reply.data(), reply.size());
        const uint32_t k = r.U32();
        if (status == kAudioHardwareNoError && r.Ok() && k == uint32_t(ValueKind::String)) {
            kind = ValueKind::String;
        }
    }
    Writer w;
    PutAddress(w, inObjectID, *inAddress);
    PutQualifier(w, *inAddress, inQualifierDataSize, inQualifierData);
    if (kind == ValueKind::String) {
        CFStringRef s;
        std::memcpy(&s, inData, sizeof s);
        if (!s) {
            w.U32(uint32_t(ValueKind::NullString));
            w.Str("");
        } else {
            const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
            std::string text(size_t(std::max<CFIndex>(max, 1)), '\0');
            if (!CFStringGetCString(s, text.data(), CFIndex(text.size()), kCFStringEncodingUTF8)) {
                return kAudioHardwareIllegalOperationError;
            }
            text.resize(std::strlen(text.c_str()));
            w.U32(uint32_t(ValueKind::String));
            w.Str(text);
        }
    } else if (IsStreamUsage(*inAddress)) {
        uint64_t number = 0;
        if (inDataSize < sizeof(void*) || !ServerProcNumber(inData, number)) {
            return kAudioHardwareIllegalOperationError;
        }
        std::string bytes(static_cast<const char*>(inData), inDataSize);
        std::memcpy(bytes.data(), &number, sizeof number);
        w.U32(uint32_t(ValueKind::Bytes));
        w.Str(bytes);
    } else {
        w.U32(uint32_t(ValueKind::Bytes));
        w.Bytes(inData, inDataSize);
    }
    std::vector<uint8_t> reply;
    return Server().Call(Op::SetData, w, reply);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID)
{
    if (!inProc || !outIOProcID) {
        return kAudioHardwareIllegalOperationError;
    }
    Writer w;
    w.U32(inDevice);
    std::vector<uint8_t> reply;
    const OSStatus status = Server().Call(Op::CreateIOProc, w, reply);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    Reader r(reply.data(), reply.size());
    const uint32_t serverID = r.U32();
    if (!r.Ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    auto p = std::make_unique<ClientProc>();
    p->device = inDevice;
    p->proc = inProc;
    p->clientData = inClientData;
    p->serverID = serverID;
    std::lock_guard lock(gProcsMutex);
    const ClientProc* key = p.get();
    Procs()[key] = std::move(p);
    // The id is an opaque token, never called: the address of the registration.
    *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(const_cast<ClientProc*>(key));
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID)
{
    std::lock_guard lock(gProcsMutex);
    ClientProc* p = Lookup(inProcID);
    if (!p || p->device != inDevice) {
        return kAudioHardwareIllegalOperationError;
    }
    if (p->thread.joinable()) {
        return kAudioHardwareNoError;
    }
    Writer w;
    w.U32(inDevice);
    w.U32(p->serverID);
    std::vector<uint8_t> reply;
    int fd = -1;
    const OSStatus status = Server().Call(Op::StartIOProc, w, reply, &fd);
    if (status != kAudioHardwareNoError || fd < 0) {
        if (fd >= 0) {
            close(fd);
        }
        return status != kAudioHardwareNoError ? status : kAudioHardwareUnspecifiedError;
    }
    IOShape shape{};
    if (reply.size() != sizeof shape) {
        close(fd);
        return kAudioHardwareUnspecifiedError;
    }
    std::memcpy(&shape, reply.data(), sizeof shape);
    const SharedLayout layout{shape.frames, shape.inputChannels, shape.outputChannels};
    void* block = MAP_FAILED;
    if (shape.blockBytes == layout.Bytes() && shape.slots == kSharedSlots) {
        block = mmap(nullptr, shape.blockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (block == MAP_FAILED) {
        return kAudioHardwareUnspecifiedError;
    }
    const auto* header = static_cast<const SharedHeader*>(block);
    if (header->magic != kSharedMagic || header->frames != shape.frames ||
        header->inputChannels != shape.inputChannels || header->outputChannels != shape.outputChannels) {
        munmap(block, shape.blockBytes);
        return kAudioHardwareUnspecifiedError;
    }
    p->stop = std::make_shared<std::atomic<bool>>(false);
    p->block = static_cast<SharedHeader*>(block);
    p->thread = std::thread(RunProc, p->device, p->proc, p->clientData, block, size_t(shape.blockBytes), p->stop);
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID)
{
    std::lock_guard lock(gProcsMutex);
    ClientProc* p = Lookup(inProcID);
    if (!p || p->device != inDevice) {
        return kAudioHardwareIllegalOperationError;
    }
    Writer w;
    w.U32(inDevice);
    w.U32(p->serverID);
    std::vector<uint8_t> reply;
    const OSStatus status = Server().Call(Op::StopIOProc, w, reply);
    StopLocally(*p);
    return status;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID)
{
    std::lock_guard lock(gProcsMutex);
    ClientProc* p = Lookup(inIOProcID);
    if (!p || p->device != inDevice) {
        return kAudioHardwareIllegalOperationError;
    }
    Writer w;
    w.U32(inDevice);
    w.U32(p->serverID);
    std::vector<uint8_t> reply;
    const OSStatus status = Server().Call(Op::DestroyIOProc, w, reply);
    StopLocally(*p);
    Procs().erase(p);
    return status;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData)
{
    if (!inAddress || !inListener) {
        return kAudioHardwareIllegalOperationError;
    }
    // Only objects the server knows take listeners; every object has a class.
    Writer w;
    PutAddress(w, inObjectID, {kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    std::vector<uint8_t> reply;
    const OSStatus status = Server().Call(Op::HasProperty, w, reply);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    Reader r(reply.data(), reply.size());
    if (r.U32() == 0 || !r.Ok()) {
        return kAudioHardwareBadObjectError;
    }
    return ProcessListeners().Add({inObjectID, *inAddress, inListener, inClientData});
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData)
{
    if (!inAddress || !inListener) {
        return kAudioHardwareIllegalOperationError;
    }
    return ProcessListeners().Remove({inObjectID, *inAddress, inListener, inClientData});
}

}  // extern "C"
