#pragma once

#include "IcsLines.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::calendarstore {

// The text of a calendar file as its writer left it: content lines (with their folds and line
// ends) grouped into components, so that one event can be changed, added or taken out while every
// other byte of the file stays as it was. libical reads the file for meaning; this keeps its
// bytes. Writing through libical instead would rewrite every other component of the file in
// libical's own spelling (unknown properties as parse errors, blanks trimmed).
//
// Lines, names and components are read by IcsLineReader, exactly as libical reads them: an END
// closes the innermost open component, and a BEGIN's component is libical's reading of it. An END
// must name (as libical would read a BEGIN) the component it closes. A file without a closed top-level VCALENDAR, or with a NUL byte (libical stops
// reading there), has no document: the store then refuses to change it rather than guess.
class IcsDocument {
public:
    struct Line {
        size_t begin = 0;        // first byte
        size_t end = 0;          // after its line end (and folded continuations)
        std::string name;        // property name as libical reads it, upper case
        IcsLine::Kind kind = IcsLine::Kind::Blank;
    };

    struct Component {
        std::string name;              // libical's name of its kind, upper case ("" when unknown)
        icalcomponent_kind kind = ICAL_NO_COMPONENT;
        size_t first = 0;              // index of its BEGIN line
        size_t last = 0;               // index of its END line
        std::vector<size_t> children;  // indexes into components(), direct children
        size_t beginByte = 0;          // the bytes of the whole component, line ends included
        size_t endByte = 0;
    };

    static std::optional<IcsDocument> Parse(std::string text);

    const std::string& text() const { return text_; }
    const std::vector<Line>& lines() const { return lines_; }
    const std::vector<Component>& components() const { return components_; }
    // The first top-level VCALENDAR, as libical takes it.
    const Component& calendar() const { return components_[calendar_]; }
    // Its direct VEVENT children, in file order (the order libical gives them).
    std::vector<size_t> events() const;
    // "\r\n", "\n" or "\r", as the file's first line ends.
    const std::string& lineEnd() const { return lineEnd_; }

    // Text in the file's line ends: CRLF or LF line ends of `text` become the file's.
    std::string inFileLineEnds(std::string_view text) const;

private:
    std::string text_;
    std::vector<Line> lines_;
    std::vector<Component> components_;
    size_t calendar_ = 0;
    std::string lineEnd_ = "\r\n";
};

} // namespace korvalen::calendarstore
