#pragma once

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
// Lines end at LF; a CR before it belongs to the line end; a line that begins with a blank
// continues the one before (as libical reads them). Components nest by BEGIN and END lines, names
// compared without regard to case. A file whose BEGIN and END lines do not pair up, or that has
// no VCALENDAR, has no document: the store then refuses to change it rather than guess.
class IcsDocument {
public:
    struct Line {
        size_t begin = 0;        // first byte
        size_t end = 0;          // after its line end (and folded continuations)
        std::string name;        // property name, upper case
        std::string unfolded;    // the content without folds and line end
    };

    struct Component {
        std::string name;              // upper case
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
    // "\r\n" or "\n", as the file's first line ends.
    const std::string& lineEnd() const { return lineEnd_; }

    // The raw bytes of a line's value (after the first colon outside quotes, as libical finds it),
    // unfolded, without unescaping.
    static std::string_view Value(const Line& line);
    // The value of the first property `name` directly in component `c`, or none.
    std::optional<std::string> firstValue(const Component& c, std::string_view name) const;
    // Whether `c` has a direct property `name`.
    bool has(const Component& c, std::string_view name) const;

    // Text in the file's line ends: CRLF or LF line ends of `text` become the file's.
    std::string inFileLineEnds(std::string_view text) const;

private:
    std::string text_;
    std::vector<Line> lines_;
    std::vector<Component> components_;
    size_t calendar_ = 0;
    std::string lineEnd_ = "\r\n";
};

// Where the value of a content line starts: after the first colon that is neither inside a quoted
// parameter value nor right after a backslash, as libical's parser finds it; npos when there is
// none.
size_t ValueColon(std::string_view line);

} // namespace korvalen::calendarstore
