// Where the kit's messages go. The kit itself traces nothing on its paths; a tracer is kept in
// the context so that a driver's own code can write through it.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

namespace aspl {

class Tracer {
public:
    enum class Mode { Noop, Stderr, Syslog, Custom };
    enum class Style { Hierarchical, Flat };

    struct Flags {
        static constexpr UInt32 Readonly = 1;
        static constexpr UInt32 Realtime = 2;
    };

    struct Operation {
        const char* Name = nullptr;
        UInt32 Flags = 0;
        AudioObjectID ObjectID = 0;
        pid_t ClientPID = 0;
        const AudioObjectPropertyAddress* PropertyAddress = nullptr;
        UInt32 QualifierDataSize = 0;
        const void* QualifierData = nullptr;
        UInt32 InDataSize = 0;
        const void* InData = nullptr;
        const UInt32* OutDataSize = nullptr;
        const void* OutData = nullptr;
    };

    explicit Tracer(Mode mode = Mode::Syslog, Style style = Style::Hierarchical);
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;
    virtual ~Tracer();

    virtual void OperationBegin(const Operation& operation);
    virtual void Message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void OperationEnd(const Operation& operation, OSStatus status);

protected:
    // Writes one finished line (Stderr or Syslog mode; Custom overrides it).
    virtual void Print(const char* message);
    virtual bool ShouldIgnore(const Operation& operation);

private:
    const Mode mode_;
    const Style style_;
};

}  // namespace aspl
