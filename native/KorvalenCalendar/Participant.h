#pragma once

#include <optional>
#include <string>

namespace korvalen {

// An attendee or organizer of an event, as a value.
struct Participant {
    // Backs `name`: the display name, none when the store has none.
    std::optional<std::string> name;

    // Backs `URL`: the participant's URL as absolute text, always present ("mailto:..." for an
    // e-mail address, but any scheme may occur). Not decoded: the bridge takes the address apart.
    std::string url;

    // Backs `participantStatus`: 0 unknown, 1 pending, 2 accepted, 3 declined, 4 tentative,
    // 5 delegated, 6 completed, 7 in process. Other values may come and mean unknown.
    int participantStatus = 0;

    // Backs `participantType`: 0 unknown, 1 person, 2 room, 3 resource, 4 group.
    int participantType = 0;

    // Backs `isCurrentUser`: whether the participant is the user of this computer.
    bool isCurrentUser = false;
};

} // namespace korvalen
