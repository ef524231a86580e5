#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalen::calendarstore {

// The one reader of iCalendar content lines in this store. It reads a text line by line exactly
// as libical's parser (icalparser_parse_string) does, quirks included, so that the text cutter,
// the blanks marker and the pre-filter never disagree with libical about where a line, a property
// or a component begins:
// - a byte-order mark at the very start is skipped; the text ends at its first NUL byte;
// - a line ends at LF; only where no LF follows anywhere does a lone CR end one; the parser takes
//   its input in pieces of 79 bytes, and a CR-ended piece that fills one loses its last byte;
// - a line continues when the line before it (its line end included) is at least two bytes long
//   and it starts with a space or tab; that LF, one CR before it, and the blank go;
// - trailing white space of the whole line goes;
// - the name runs to the first ';' or ':' that is neither the line's first byte, nor right after a
//   backslash, nor inside double quotes, without its trailing white space;
// - BEGIN and END are names compared without regard to case; a BEGIN's component is libical's
//   reading of its first value (a prefix match: "VEVENT-X" is a VEVENT); an END closes the
//   innermost open component, whatever it names.
struct IcsLine {
    enum class Kind { Blank, NoName, Begin, End, Property };

    size_t begin = 0;       // first byte in the text
    size_t end = 0;         // after its line end and continuations
    std::string raw;        // unfolded, line end gone, trailing white space kept
    size_t length = 0;      // of the line as the parser sees it: raw without trailing white space
    Kind kind = Kind::Blank;
    std::string name;       // upper case (ASCII), as the parser reads it; empty for Blank and NoName
    size_t separator = std::string::npos;  // index in raw of the ';' or ':' after the name
    icalcomponent_kind component = ICAL_NO_COMPONENT;  // for Begin, and what an End names
    std::string written;    // for Begin and End: the text after the first colon, trimmed, upper case

    std::string_view text() const { return std::string_view(raw).substr(0, length); }
};

class IcsLineReader {
public:
    explicit IcsLineReader(std::string_view text);

    // The next line, or false at the end of the text.
    bool next(IcsLine& line);

    // Where libical stops reading: the first NUL byte, or the text's end.
    size_t stop() const { return stop_; }
    // Whether the text starts with a byte-order mark (libical skips it).
    bool byteOrderMark() const { return bom_; }

private:
    // One piece as libical's string line generator gives it; false at the end.
    bool piece(size_t& at, size_t& size, bool& crEnded);

    std::string_view text_;
    size_t stop_ = 0;
    size_t pos_ = 0;
    bool bom_ = false;
    // The piece read ahead (the parser reads one piece beyond each line).
    bool pending_ = false;
    size_t pendingAt_ = 0, pendingSize_ = 0;
    bool pendingCr_ = false;
    size_t lf_ = 0, cr_ = 0;
    bool lfKnown_ = false, crKnown_ = false;
};

// Where a property line's value starts (an index into line.raw), as libical's parser walks the
// parameters to it; npos where that walk is not certain (a parameter it gives up on, a TZID
// parameter, more than its limit of them).
size_t PlainValueStart(const IcsLine& line);

// Whether `c` is white space to libical's line reader (C locale).
inline bool IcsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace korvalen::calendarstore
