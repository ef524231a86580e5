#pragma once

#include <libical/ical.h>

#include <string>
#include <string_view>

namespace korvalen::calendarstore::icsblanks {

// libical's parser drops the blanks (spaces, tabs) at both ends of every property value, which
// iCalendar has no escape for; a title or notes that begin or end with blanks would not read back
// as they were saved. So, before parsing, every SUMMARY, DESCRIPTION and LOCATION line gets those blanks
// taken out of its value and noted in a parameter of ours, put first; after parsing, Restore puts
// them back into the values and removes every such parameter (forged ones too), so that nothing
// of this reaches a listing or a file written back.
std::string Protect(std::string_view ics);
void Restore(icalcomponent* root);

} // namespace korvalen::calendarstore::icsblanks
