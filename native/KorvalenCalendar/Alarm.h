#pragma once

#include <optional>

namespace korvalen {

// An alarm of an event, as a value.
struct Alarm {
    // Backs `relativeOffset`: seconds relative to the event's start, negative before it.
    double relativeOffset = 0;

    // Backs `absoluteDate`: seconds since 1970 when the alarm fires at a fixed instant (the store
    // may read such alarms; the bridge never makes them). When present, `relativeOffset` is 0.
    std::optional<double> absoluteDate;

    // `alarmWithRelativeOffset:`
    static Alarm alarmWithRelativeOffset(double seconds) { return Alarm{seconds, std::nullopt}; }

    friend bool operator==(const Alarm&, const Alarm&) = default;
};

} // namespace korvalen
