#pragma once

#include "Alarm.h"
#include "Participant.h"

#include <libical/ical.h>

#include <optional>
#include <string>
#include <vector>

namespace korvalen::calendarstore {

// What one VEVENT says besides its times: shared by every occurrence of a series. All text is
// repaired to valid UTF-8 here, before anything reaches the bridge.
struct EventFields {
    std::string uid;
    std::optional<std::string> title;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> url;
    int status = 0;  // EventKit's values: 0 none, 1 confirmed, 2 tentative, 3 cancelled
    std::optional<Participant> organizer;
    std::vector<Participant> attendees;
    std::vector<Alarm> alarms;
};

// Reads the fields of `vevent`. `duration` (seconds) places alarms related to the end;
// `addresses` are the user's own addresses, case-folded.
EventFields ReadEventFields(icalcomponent* vevent, icalcomponent* calendar, double duration,
                            const std::vector<std::string>& addresses);

// Participant values from iCalendar parameters (RFC 5545 defaults when absent: NEEDS-ACTION for
// an attendee, INDIVIDUAL for everyone).
int ParticipantStatusOf(icalparameter_partstat partstat);
int ParticipantTypeOf(icalparameter_cutype cutype);

} // namespace korvalen::calendarstore
