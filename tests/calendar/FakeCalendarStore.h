#pragma once

// An in-memory store behind OpenCalendarStore for the bridge's own tests: it holds exactly what a
// test puts in it, records what the bridge asked, and can be told to refuse writes.

#include "CalendarStore.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

struct FakeEventData {
    std::optional<std::string> eventIdentifier;
    std::string calendarItemIdentifier = "item";
    std::optional<std::string> title;
    std::optional<double> startDate;
    std::optional<double> endDate;
    bool allDay = false;
    int status = 0;
    std::optional<std::string> location;
    std::optional<std::string> calendarIdentifier;
    std::optional<std::string> notes;
    std::optional<std::string> url;
    std::optional<korvalen::Participant> organizer;
    std::vector<korvalen::Participant> attendees;
    std::vector<korvalen::Alarm> alarms;
};

struct FakeWorld {
    // How the fake answers an access request.
    enum class Answer { OnCallingThread, OnOtherThread, Never };

    std::atomic<int> authorization{korvalen::AuthorizationFullAccess};
    Answer answer = Answer::OnCallingThread;
    int requestGrants = korvalen::AuthorizationFullAccess;  // taken only from notDetermined

    std::vector<korvalen::Calendar> calendars;
    std::optional<std::string> defaultCalendarIdentifier;
    std::vector<FakeEventData> events;
    std::optional<std::string> refuseWrites;  // the error text of a refused write

    // What the bridge did.
    int requests = 0;
    std::vector<std::pair<double, double>> windows;
    std::vector<std::string> lookups;
    int saves = 0;
    int removes = 0;

    const FakeEventData* find(const std::string& identifier) const;
};

// The world the next OpenCalendarStore hands out; reset by each test.
FakeWorld& fakeWorld();
void resetFakeWorld();
