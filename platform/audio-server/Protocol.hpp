// The audio server's socket protocol, shared by the server, the CoreAudio client library and the
// test controls. One request, one reply, in order, on a Unix stream socket. Every message is a
// fixed header followed by a payload of at most kMaxPayload bytes; payload fields are
// little-endian scalars and length-prefixed byte strings, read back with bounds checks so that a
// short or lying message is detected rather than trusted.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::audio {

inline constexpr uint32_t kMagic = 0x4B574153U;  // 'KWAS'
inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint32_t kMaxPayload = 64 * 1024;

struct MessageHeader {
    uint32_t magic;
    uint32_t op;       // request: Op; reply: the request's op
    uint32_t size;     // payload bytes that follow
    int32_t status;    // reply: OSStatus of the request; request: 0
};
static_assert(sizeof(MessageHeader) == 16);

enum class Op : uint32_t {
    // The CoreAudio hardware calls.
    Hello = 1,          // u32 version, u32 flags, str bundleID         -> (nothing)
    HasProperty = 2,    // u32 object, address                          -> u32 has
    IsSettable = 3,     // u32 object, address                          -> u32 settable
    GetSize = 4,        // u32 object, address, qualifier               -> u32 size
    GetData = 5,        // u32 object, address, qualifier, u32 capacity -> value
    SetData = 6,        // u32 object, address, qualifier, value        -> (nothing)
    DataKind = 7,       // u32 object, address                          -> u32 ValueKind
    CreateIOProc = 8,   // u32 device                                   -> u32 proc
    DestroyIOProc = 9,  // u32 device, u32 proc                         -> (nothing)
    StartIOProc = 10,   // u32 device, u32 proc       -> IOShape, shared block fd (SCM_RIGHTS)
    StopIOProc = 11,    // u32 device, u32 proc                         -> (nothing)
    // Turns the connection into one that only listens: after the reply, the server sends
    // Notify messages on it unasked, and the client sends nothing more.
    Listen = 12,        // (nothing)                          -> u64 the server's instance (new each start)
    Notify = 13,        // server to client: u32 object, u32 count, count x address

    // Controls for tests: what a Mac offers through its user interface.
    ControlState = 100,              // (nothing)         -> str JSON of what the server sees
    ControlAddDevice = 101,          // str JSON device   -> u32 object
    ControlRemoveDevice = 102,       // str UID           -> (nothing)
    ControlRefuseDefaultInput = 103, // u32 refuse        -> (nothing)
    // Device events (ServerEvents.cpp). Each replies with a str: the reason of a refusal.
    ControlSetFormat = 104,          // str UID, f64 rate, u32 channels, u32 late-notice ms, u32 kFormat... flags
    ControlRestart = 105,            // u32 down ms
    ControlSleep = 106,              // u32 ms
    ControlStall = 107,              // str UID, u32 periods
    ControlTimeline = 108,           // str JSON list of events
    ControlRefuseStart = 109,        // str UID, u32 ms
};

// Flags of ControlSetFormat.
inline constexpr uint32_t kFormatOnIOStart = 1;     // armed: when IO next starts on the device
inline constexpr uint32_t kFormatOnClose = 2;       // armed: when the last IO on the device stops
inline constexpr uint32_t kFormatProcsStop = 4;     // now, and the running procedures are no longer called

// Hello flags.
inline constexpr uint32_t kHelloControlOnly = 1;  // a control connection is no audio client
                                                  // (nor is the listening connection of one)

// How a property value crosses the socket. CFStrings travel as UTF-8 text and are made into new
// CFStrings on the other side, so no pointer ever crosses a process boundary.
enum class ValueKind : uint32_t {
    Bytes = 0,
    String = 1,
    NullString = 2,  // a null CFStringRef written as a value
};

// Reply of StartIOProc: the shape of the shared block whose descriptor comes with it.
struct IOShape {
    uint32_t frames;
    uint32_t inputChannels;
    uint32_t outputChannels;
    uint32_t slots;
    uint64_t blockBytes;
};

class Writer {
public:
    void U32(uint32_t v) { Raw(&v, sizeof v); }
    void U64(uint64_t v) { Raw(&v, sizeof v); }
    void F64(double v) { Raw(&v, sizeof v); }
    void Bytes(const void* data, size_t size)
    {
        U32(static_cast<uint32_t>(size));
        Raw(data, size);
    }
    void Str(std::string_view s) { Bytes(s.data(), s.size()); }
    void Raw(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        buffer_.insert(buffer_.end(), p, p + size);
    }
    const std::vector<uint8_t>& Data() const { return buffer_; }
    std::vector<uint8_t>& Data() { return buffer_; }

private:
    std::vector<uint8_t> buffer_;
};

// Reads fields in order; any read past the end sets the failed flag and yields zeros, so a
// handler reads everything first and then checks Ok() once.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t U32() { return Scalar<uint32_t>(); }
    uint64_t U64() { return Scalar<uint64_t>(); }
    double F64() { return Scalar<double>(); }
    std::string_view Bytes()
    {
        const uint32_t n = U32();
        if (failed_ || n > size_ - pos_) {
            failed_ = true;
            return {};
        }
        std::string_view v(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return v;
    }
    std::string Str() { return std::string(Bytes()); }
    bool Ok() const { return !failed_; }
    bool AtEnd() const { return pos_ == size_; }

private:
    template <typename T>
    T Scalar()
    {
        T v{};
        if (failed_ || sizeof(T) > size_ - pos_) {
            failed_ = true;
            return v;
        }
        std::memcpy(&v, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace korvalen::audio
