#pragma once

// What the tests call of the bridge; the program itself is KorvalenCalendar.cpp with its main.

#include "CalendarStore.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// One run of the program: opens the store, dispatches the command of argv[1] and writes the reply
// to standard output. Always returns 0, the exit status.
int runBridge(int argc, char** argv);

std::string statusString(int status);
std::string participantStatus(int value);
std::string participantType(int value);
nlohmann::json participant(const korvalen::Participant& participant);
std::optional<std::string> emailFrom(const std::string& url);

// A window argument of "events": the whole text one floating-point number, or none.
std::optional<double> windowArgument(const std::string& text);

// A calendar colour as "#RRGGBB", or none when there is none.
std::optional<std::string> colorString(const std::optional<korvalen::CalendarColor>& color);

// The event identifier's "@" suffix: milliseconds truncated toward zero to a 64-bit integer.
long long truncatedMs(double ms);
