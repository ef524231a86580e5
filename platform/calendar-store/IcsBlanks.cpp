#include "IcsBlanks.hpp"

#include "IcsLines.hpp"

#include <strings.h>

#include <cstring>

namespace korvalen::calendarstore::icsblanks {

namespace {

constexpr char kParameter[] = "X-KORVALEN-BLANKS";

bool Blank(char c) { return c == ' ' || c == '\t'; }

bool Guarded(const std::string& name) { return name == "SUMMARY" || name == "DESCRIPTION" || name == "LOCATION"; }

// Blanks as letters, which a parameter value can hold: s for a space, t for a tab.
std::string Letters(std::string_view blanks) {
    std::string out;
    for (char c : blanks) out.push_back(c == '\t' ? 't' : 's');
    return out;
}

std::string Blanks(std::string_view letters) {
    std::string out;
    for (char c : letters) {
        if (c == 's') out.push_back(' ');
        else if (c == 't') out.push_back('\t');
    }
    return out;
}

// One content line, unfolded, without its line end; rewritten when it is a guarded property
// whose value libical certainly takes from where this finds it.
void ProtectLine(const IcsLine& line, std::string& out) {
    const std::string_view raw(line.raw);
    const size_t valueAt = line.kind == IcsLine::Kind::Property && Guarded(line.name) ? PlainValueStart(line)
                                                                                       : std::string::npos;
    if (valueAt == std::string::npos) {
        out.append(raw);
        return;
    }
    const std::string_view value = raw.substr(valueAt);
    size_t first = 0;
    while (first < value.size() && Blank(value[first])) ++first;
    size_t last = value.size();
    while (last > first && Blank(value[last - 1])) --last;
    if (value.empty()) {
        out.append(raw);  // no value at all: as libical has it
        return;
    }
    const size_t nameEnd = line.separator;
    out.append(raw.substr(0, nameEnd));
    out.append(";").append(kParameter).append("=");
    if (first == value.size()) {
        // Blanks only: the parser takes no empty value, so a stand-in goes in their place.
        out.append(Letters(value)).append(raw.substr(nameEnd, valueAt - 1 - nameEnd)).append(":-");
        return;
    }
    out.append(Letters(value.substr(0, first))).append(".").append(Letters(value.substr(last)));
    out.append(raw.substr(nameEnd, valueAt - 1 - nameEnd)).append(":").append(value.substr(first, last - first));
}

void RestoreProperty(icalproperty* p) {
    const char* noted = icalproperty_get_parameter_as_string(p, kParameter);
    const std::string letters = noted ? noted : "";
    const bool present = noted != nullptr;
    // Every one of them goes, forged ones too; bounded by the count, whatever libical does.
    for (int left = icalproperty_count_parameters(p); left > 0 && icalproperty_get_parameter_as_string(p, kParameter);
         --left) {
        icalproperty_remove_parameter_by_name(p, kParameter);
    }
    if (!present) return;
    icalvalue* value = icalproperty_get_value(p);
    if (!value || icalvalue_isa(value) != ICAL_TEXT_VALUE) return;
    std::string text;
    if (const size_t dot = letters.find('.'); dot == std::string::npos) {
        text = Blanks(letters);
    } else {
        const char* inner = icalvalue_get_text(value);
        text = Blanks(letters.substr(0, dot)) + (inner ? inner : "") + Blanks(letters.substr(dot + 1));
    }
    icalproperty_set_value(p, icalvalue_new_text(text.c_str()));
}

void RestoreComponent(icalcomponent* c) {
    for (icalproperty_kind kind : {ICAL_SUMMARY_PROPERTY, ICAL_DESCRIPTION_PROPERTY, ICAL_LOCATION_PROPERTY}) {
        for (icalproperty* p = icalcomponent_get_first_property(c, kind); p;
             p = icalcomponent_get_next_property(c, kind)) {
            RestoreProperty(p);
        }
    }
    for (icalcomponent* child = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); child;
         child = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
        RestoreComponent(child);
    }
}

} // namespace

std::string Protect(std::string_view ics) {
    std::string out;
    out.reserve(ics.size() + ics.size() / 16);
    // Each line as libical reads it, ended by a lone LF: a line of one byte (an empty one) lets
    // no blank-led line after it continue it, just as in the text read, so libical reads the same
    // lines here, whatever the text's own line ends were.
    IcsLineReader reader(ics);
    IcsLine line;
    while (reader.next(line)) {
        ProtectLine(line, out);
        out.push_back('\n');
    }
    return out;
}

void Restore(icalcomponent* root) {
    if (root) RestoreComponent(root);
}

} // namespace korvalen::calendarstore::icsblanks
