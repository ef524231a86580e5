// CFStringCreateWithFormat, CFCopyDescription and CFShow. The format is read once into its
// conversions, the arguments are then fetched in the order of their positions (so "%2$@ %1$d"
// reads an int, then an object), and each conversion is written with the C library's own
// formatting, except %@, %S and %C, which are CoreFoundation's.
#include "Runtime.hpp"

#include <CoreFoundation/CFString.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The C type an argument was passed as, which decides both the va_arg that fetches it and the way
// it is written. None has two uses: ArgOf returns it for a conversion character it does not know,
// and in the table of values it marks a position that no conversion has claimed. UniChar is
// fetched like Int but is written as text.
enum class Arg { None, Int, Long, LongLong, Size, PtrDiff, IntMax, Double, LongDouble, CString, UniString, Pointer,
                 Object, UniChar };

// One conversion together with the literal text before it. Parse fills it in, and for a real
// conversion the value's position is at least 1 by the time Parse stores it.
struct Conversion {
    std::string literal;    // text before the conversion
    std::string shape;       // flags, width and precision as written, without '*' and positions
    char conversion = 0;    // 0: only literal text
    int position = 0;       // of the value, from 1
    // While Parse is still inside the conversion, -1 here or in the precision stands for a '*'
    // without a position. It is replaced by a real number before the conversion is stored.
    int widthPosition = 0;  // of a '*' width, 0 if none
    int precisionPosition = 0;
    Arg arg = Arg::None;
};

// Maps a conversion character and its length letters to the type to fetch. The length matters
// because va_arg must be given the type the caller really passed, or the arguments after it would
// be misread.
Arg ArgOf(char conversion, const std::string& length)
{
    switch (conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'c':
        if (conversion == 'c' && length.empty()) {
            return Arg::Int;
        }
        if (length == "l") {
            return Arg::Long;
        }
        if (length == "ll" || length == "q") {
            return Arg::LongLong;
        }
        if (length == "z") {
            return Arg::Size;
        }
        if (length == "t") {
            return Arg::PtrDiff;
        }
        if (length == "j") {
            return Arg::IntMax;
        }
        return Arg::Int;  // h and hh arrive promoted to int
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        // A float argument arrives promoted to double, so only 'L' needs a type of its own.
        return length == "L" ? Arg::LongDouble : Arg::Double;
    case 's':
        return Arg::CString;
    case 'S':
        return Arg::UniString;
    case 'C':
        return Arg::UniChar;
    case 'p':
        return Arg::Pointer;
    case '@':
        return Arg::Object;
    default:
        return Arg::None;
    }
}

// Reads digits; true if there were any.
bool Digits(const std::string& f, size_t& i, int& value)
{
    const size_t start = i;
    value = 0;
    // The bound keeps the value from overflowing and limits how far a position can grow the table
    // of values. In "%1234567d" reading stops at 123456, and the '7' left over is then taken as
    // the conversion character, so the format is refused.
    while (i < f.size() && f[i] >= '0' && f[i] <= '9' && value < 100000) {
        value = value * 10 + (f[i] - '0');
        ++i;
    }
    return i > start;
}

// Splits the format into conversions and gives each one its argument positions. False means an
// unknown conversion or a format that ends in the middle of one, and the contents of out should
// then not be used.
bool Parse(const std::string& f, std::vector<Conversion>& out)
{
    int sequential = 0;
    Conversion current;
    size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            current.literal += f[i++];
            continue;
        }
        ++i;
        // A doubled percent sign is literal text and does not end the current piece: "50%% of %d"
        // gives a single conversion whose literal is "50% of ".
        if (i < f.size() && f[i] == '%') {
            current.literal += '%';
            ++i;
            continue;
        }
        // %n$ position
        size_t save = i;
        int number = 0;
        // Digits here may be a position or a width, and only the '$' tells them apart. For "%5d"
        // the index goes back so that the 5 is read again as the width. Positions start at 1, so
        // "%0$d" is rewound as well, and its '$' then fails as a conversion.
        if (Digits(f, i, number) && i < f.size() && f[i] == '$' && number > 0) {
            current.position = number;
            ++i;
        } else {
            i = save;
        }
        std::string shape;
        // strchr finds the terminator too: a NUL in the format is no flag, nor a length, but an
        // unknown conversion, and the format is refused.
        while (i < f.size() && f[i] != '\0' && std::strchr("-+ #0'", f[i]) != nullptr) {
            if (f[i] != '\'') {  // grouping is a locale matter: not done here
                shape += f[i];
            }
            ++i;
        }
        if (i < f.size() && f[i] == '*') {
            ++i;
            save = i;
            if (Digits(f, i, number) && i < f.size() && f[i] == '$' && number > 0) {
                current.widthPosition = number;
                ++i;
            } else {
                i = save;
                // The number cannot be given yet in the same way as an explicit one, so the marker
                // waits until the whole conversion has been read.
                current.widthPosition = -1;  // the next sequential argument
            }
        } else {
            const size_t from = i;
            Digits(f, i, number);
            shape += f.substr(from, i - from);
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            if (i < f.size() && f[i] == '*') {
                ++i;
                save = i;
                if (Digits(f, i, number) && i < f.size() && f[i] == '$' && number > 0) {
                    current.precisionPosition = number;
                    ++i;
                } else {
                    i = save;
                    current.precisionPosition = -1;
                }
            } else {
                const size_t from = i;
                Digits(f, i, number);
                // The dot is kept even without digits, since "%.f" means a precision of zero and
                // not the default one.
                shape += "." + f.substr(from, i - from);
            }
        }
        std::string length;
        while (i < f.size() && f[i] != '\0' && std::strchr("hlqLztj", f[i]) != nullptr && length.size() < 2) {
            length += f[i++];
        }
        // The format ended before a conversion character, as in "%" or "%5".
        if (i >= f.size()) {
            return false;
        }
        current.conversion = f[i++];
        current.arg = ArgOf(current.conversion, length);
        if (current.arg == Arg::None) {
            return false;
        }
        // Sequential arguments are numbered in order: a '*' width, a '*' precision, the value.
        if (current.widthPosition == -1) {
            current.widthPosition = ++sequential;
        }
        if (current.precisionPosition == -1) {
            current.precisionPosition = ++sequential;
        }
        // An explicit position does not advance the sequential count. "%*.*f" takes width 1,
        // precision 2 and value 3, while in "%2$d %d" the second conversion takes argument 1.
        if (current.position == 0) {
            current.position = ++sequential;
        }
        current.shape = shape;
        out.push_back(std::move(current));
        current = Conversion{};
    }
    // The text after the last conversion becomes a final entry with conversion 0, even when it is
    // empty. Loops over the result must therefore test for 0 before using a position.
    out.push_back(std::move(current));
    return true;
}

// A fetched argument, with arg telling which of the other fields holds it. A double is kept in the
// long double without loss and is cast back when printed.
struct Value {
    Arg arg = Arg::None;
    long long integer = 0;
    long double real = 0;
    const void* pointer = nullptr;
};

// Formats one value with snprintf. The length letters must agree with the type that run passes:
// the default branch passes a long long, so it needs "ll", and a LongDouble needs "L".
std::string Printf(const std::string& shape, const Value& v, char conversion, const char* length)
{
    const std::string format = "%" + shape + length + conversion;
    char small[256];
    auto run = [&](char* buffer, size_t size) -> int {
        switch (v.arg) {
        case Arg::Double:
            return std::snprintf(buffer, size, format.c_str(), static_cast<double>(v.real));
        case Arg::LongDouble:
            return std::snprintf(buffer, size, format.c_str(), v.real);
        case Arg::CString:
        case Arg::Pointer:
            return std::snprintf(buffer, size, format.c_str(), v.pointer);
        case Arg::Int:
            return std::snprintf(buffer, size, format.c_str(), static_cast<int>(v.integer));
        default:
            return std::snprintf(buffer, size, format.c_str(), v.integer);
        }
    };
    // snprintf returns the full length even when the buffer is too small. A result of 255
    // characters fits here with its terminator; one of 256 does not, and is printed again into a
    // buffer of 257.
    const int n = run(small, sizeof small);
    if (n < 0) {
        return {};
    }
    if (static_cast<size_t>(n) < sizeof small) {
        // The length is given explicitly so that a NUL written by %c stays in the result.
        return std::string(small, static_cast<size_t>(n));
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    run(big.data(), big.size());
    // Drops the extra byte that was there only for the terminator.
    big.resize(static_cast<size_t>(n));
    return big;
}

// Converts by way of a temporary CFString, which is owned here and released once its text has been
// copied out. The count is in UTF-16 units, and the result is empty if the string cannot be
// created.
std::string Utf16ToUtf8(const UniChar* chars, size_t count)
{
    CFStringRef s = CFStringCreateWithCharacters(nullptr, chars, static_cast<CFIndex>(count));
    if (s == nullptr) {
        return {};
    }
    std::string text = cf::Text(s);
    CFRelease(s);
    return text;
}

// Pads or cuts a text that CoreFoundation formats itself, as %s would.
std::string Fit(std::string text, const std::string& shape, int width, int precision)
{
    // Width and precision count UTF-8 bytes, not characters. A negative precision means no limit.
    if (precision >= 0 && text.size() > static_cast<size_t>(precision)) {
        size_t cut = static_cast<size_t>(precision);
        // The byte at cut is the first one to be dropped. If it is a continuation byte, the cut
        // lies inside a character and moves back to its start: a two-byte "é" with precision 1
        // becomes empty.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;  // never split a character
        }
        text.resize(cut);
    }
    if (width > 0 && text.size() < static_cast<size_t>(width)) {
        const std::string pad(static_cast<size_t>(width) - text.size(), ' ');
        // Padding goes on the left unless the shape has a '-' flag. It is made of spaces, whatever
        // other flags are given.
        text = shape.find('-') != std::string::npos ? text + pad : pad + text;
    }
    return text;
}

}  // namespace

extern "C" {

// Null gives null here, whereas CFShow prints "(null)". By the Copy rule the caller releases the
// result.
CFStringRef CFCopyDescription(CFTypeRef cf)
{
    if (cf == nullptr) {
        return nullptr;
    }
    return cf::MakeString(cf::Checked(cf, 0, "CFCopyDescription")->Describe());
}

// Names only the types listed; any other id gives null, so callers must be ready for that.
CFStringRef CFCopyTypeIDDescription(CFTypeID type_id)
{
    switch (type_id) {
    case cf::kStringTypeID:
        return cf::MakeString("CFString");
    case cf::kBooleanTypeID:
        return cf::MakeString("CFBoolean");
    case cf::kNumberTypeID:
        return cf::MakeString("CFNumber");
    case cf::kURLTypeID:
        return cf::MakeString("CFURL");
    case cf::kBundleTypeID:
        return cf::MakeString("CFBundle");
    case cf::kUUIDTypeID:
        return cf::MakeString("CFUUID");
    default:
        return nullptr;
    }
}

// Works in passes: parse the format, find the type of each position, fetch all arguments in order,
// then write the text. Returns null for a malformed format. The allocator and the options are not
// used. The caller releases the result and still has to end its own va_list.
CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef, CFStringRef format, va_list arguments)
{
    std::vector<Conversion> parts;
    if (!Parse(cf::Text(format), parts)) {
        return nullptr;
    }
    // Each position's type, from the conversions that name it (a '*' takes an int).
    std::vector<Value> values;
    // Grows the table to reach the position and records its type. When several conversions name
    // the same position, the first one sets the type, and the argument is fetched only once.
    auto need = [&](int position, Arg arg) {
        if (static_cast<size_t>(position) > values.size()) {
            values.resize(static_cast<size_t>(position));
        }
        Value& v = values[static_cast<size_t>(position) - 1];
        if (v.arg == Arg::None) {
            v.arg = arg;
        }
    };
    for (const Conversion& c : parts) {
        if (c.conversion == 0) {
            continue;
        }
        if (c.widthPosition > 0) {
            need(c.widthPosition, Arg::Int);
        }
        if (c.precisionPosition > 0) {
            need(c.precisionPosition, Arg::Int);
        }
        need(c.position, c.arg);
    }
    va_list args;
    // Reading from a copy leaves the caller's list where it was.
    va_copy(args, arguments);
    // A va_list can only be walked forwards, and each step needs the right type. That is why a gap
    // cannot be skipped: "%2$d" alone leaves position 1 without a type, and the format is refused.
    for (Value& v : values) {
        switch (v.arg) {
        case Arg::None:  // a position no conversion names: the format is malformed
            va_end(args);
            return nullptr;
        case Arg::Int:
        case Arg::UniChar:
            // A UniChar is narrower than int, so it arrives promoted.
            v.integer = va_arg(args, int);
            break;
        case Arg::Long:
            v.integer = va_arg(args, long);
            break;
        case Arg::LongLong:
            v.integer = va_arg(args, long long);
            break;
        case Arg::Size:
            v.integer = static_cast<long long>(va_arg(args, size_t));
            break;
        case Arg::PtrDiff:
            v.integer = va_arg(args, ptrdiff_t);
            break;
        case Arg::IntMax:
            v.integer = va_arg(args, intmax_t);
            break;
        case Arg::Double:
            v.real = va_arg(args, double);
            break;
        case Arg::LongDouble:
            v.real = va_arg(args, long double);
            break;
        case Arg::CString:
        case Arg::UniString:
        case Arg::Pointer:
        case Arg::Object:
            v.pointer = va_arg(args, const void*);
            break;
        }
    }
    // All arguments are now in values, so a later return has no list left to end.
    va_end(args);

    std::string text;
    for (const Conversion& c : parts) {
        text += c.literal;
        if (c.conversion == 0) {
            continue;
        }
        std::string shape = c.shape;
        int width = -1;
        int precision = -1;
        if (c.widthPosition > 0) {
            width = static_cast<int>(values[static_cast<size_t>(c.widthPosition) - 1].integer);
            if (width == INT_MIN) {
                return nullptr;  // a left-justified width of 2^31 has no int to hold it
            }
            // As in C, a negative '*' width means left-justified: -5 becomes the flag '-' and a
            // width of 5.
            if (width < 0) {
                shape = "-" + shape;
                width = -width;
            }
            shape += std::to_string(width);
        } else {
            // Recovers a written width for Fit. Searching from '1' skips a '0' flag, so "05" gives
            // 5, and the comparison with the dot keeps the 3 of ".3" from being taken as a width.
            const size_t digits = shape.find_first_of("123456789");
            if (digits != std::string::npos && (shape.find('.') == std::string::npos || digits < shape.find('.'))) {
                width = std::atoi(shape.c_str() + digits);
            }
        }
        if (c.precisionPosition > 0) {
            precision = static_cast<int>(values[static_cast<size_t>(c.precisionPosition) - 1].integer);
            // A negative '*' precision counts as not given: no dot is added, and Fit does not cut.
            if (precision >= 0) {
                shape += "." + std::to_string(precision);
            }
        } else if (const size_t dot = shape.find('.'); dot != std::string::npos) {
            // A dot without digits gives 0 here, which agrees with printf.
            precision = std::atoi(shape.c_str() + dot + 1);
        }
        const Value& v = values[static_cast<size_t>(c.position) - 1];
        switch (c.arg) {
        case Arg::Object:
            if (v.pointer == nullptr) {
                text += Fit("(null)", shape, width, precision);
            } else {
                text += Fit(cf::Checked(v.pointer, 0, "CFStringCreateWithFormat")->Describe(), shape, width, precision);
            }
            break;
        case Arg::UniString: {
            const auto* chars = static_cast<const UniChar*>(v.pointer);
            size_t count = 0;
            // The text ends at the first zero unit, and a null pointer leaves the count at 0.
            while (chars != nullptr && chars[count] != 0) {
                ++count;
            }
            text += Fit(chars == nullptr ? "(null)" : Utf16ToUtf8(chars, count), shape, width, precision);
            break;
        }
        case Arg::UniChar: {
            const auto ch = static_cast<UniChar>(v.integer);
            text += Fit(Utf16ToUtf8(&ch, 1), shape, width, precision);
            break;
        }
        case Arg::CString:
            // Passing null to printf's %s is undefined, so the replacement text is written by Fit,
            // which still applies width and precision.
            if (v.pointer == nullptr) {
                text += Fit("(null)", shape, width, precision);
                break;
            }
            text += Printf(shape, v, 's', "");
            break;
        case Arg::Double:
            text += Printf(shape, v, c.conversion, "");
            break;
        case Arg::LongDouble:
            text += Printf(shape, v, c.conversion, "L");
            break;
        case Arg::Pointer:
            text += Printf(shape, v, 'p', "");
            break;
        default: {
            // Every integer is printed from a long long, cut to the width it was passed as.
            Value widened = v;
            const bool isSigned = c.conversion == 'd' || c.conversion == 'i';
            if (c.conversion == 'c') {
                widened.arg = Arg::Int;
            } else {
                // An int of -1 is held as a 64-bit -1, which %llx would print as sixteen f's.
                // Going through unsigned int makes it 4294967295, so %x prints ffffffff.
                if (c.arg == Arg::Int) {
                    widened.integer = isSigned ? static_cast<long long>(static_cast<int>(v.integer))
                                               : static_cast<long long>(static_cast<unsigned int>(v.integer));
                }
                // Makes Printf take its default branch, which passes the long long that "ll"
                // expects.
                widened.arg = Arg::LongLong;
            }
            text += Printf(shape, widened, c.conversion, c.conversion == 'c' ? "" : "ll");
            break;
        }
        }
    }
    return cf::MakeString(text);
}

// Only turns the variable arguments into a va_list for the function above. The list is ended here
// because that function works on its own copy.
CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format, ...)
{
    va_list args;
    va_start(args, format);
    CFStringRef result = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, args);
    va_end(args);
    return result;
}

void CFShow(CFTypeRef obj)
{
    const std::string text = obj == nullptr ? "(null)" : cf::Checked(obj, 0, "CFShow")->Describe();
    // The description is passed as an argument and never as the format, since it may itself
    // contain percent signs.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void CFShowStr(CFStringRef str)
{
    if (str == nullptr) {
        std::fprintf(stderr, "(null)\n");
        return;
    }
    // The cast makes the length match %ld whatever type CFIndex is. The temporary string from
    // cf::Text lives until the end of the full expression, so its c_str stays valid during the
    // call.
    std::fprintf(stderr, "Length %ld\nContents \"%s\"\n", static_cast<long>(CFStringGetLength(str)),
                 cf::Text(str).c_str());
    std::fflush(stderr);
}

}  // extern "C"
