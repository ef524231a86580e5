/*
 * Formats trace lines in fixed stack buffers and passes them to Print, which picks stderr or
 * syslog by mode. Begin and end apply the same filter, so an ignored operation leaves neither
 * line.
 */
#include <aspl/Tracer.hpp>

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace aspl {

Tracer::Tracer(Mode mode, Style style) : mode_(mode), style_(style) {}

Tracer::~Tracer() = default;

void Tracer::OperationBegin(const Operation& operation)
{
    if (mode_ == Mode::Noop || ShouldIgnore(operation)) {
        return;
    }
    char line[256];
    // Cut to 255 characters plus the terminator when longer.
    std::snprintf(line, sizeof line, "%s%s(object %u)", style_ == Style::Hierarchical ? "> " : "",
                  operation.Name ? operation.Name : "?", operation.ObjectID);
    Print(line);
}

// Belongs to no operation, so ShouldIgnore is not asked and only Noop silences it.
void Tracer::Message(const char* format, ...)
{
    if (mode_ == Mode::Noop) {
        return;
    }
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Print(line);
}

void Tracer::OperationEnd(const Operation& operation, OSStatus status)
{
    if (mode_ == Mode::Noop || ShouldIgnore(operation)) {
        return;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%s%s -> %d", style_ == Style::Hierarchical ? "< " : "",
                  operation.Name ? operation.Name : "?", static_cast<int>(status));
    Print(line);
}

void Tracer::Print(const char* message)
{
    switch (mode_) {
    case Mode::Stderr:
        std::fprintf(stderr, "[aspl] %s\n", message);
        break;
    case Mode::Syslog:
        // The message is an argument, not the format, so a percent sign in it prints as it is.
        syslog(LOG_INFO, "[aspl] %s", message);
        break;
    case Mode::Noop:
    // Lines are still formatted in this mode, but end here unprinted.
    case Mode::Custom:
        break;
    }
}

bool Tracer::ShouldIgnore(const Operation& operation)
{
    // Real-time operations are never traced: formatting a line may allocate.
    return (operation.Flags & Flags::Realtime) != 0;
}

}  // namespace aspl
