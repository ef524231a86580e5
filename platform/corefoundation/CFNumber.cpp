// CFNumber and CFBoolean. A number keeps its value as a 64-bit integer or as a double, and the
// type it is reported as (the SInt or Float type of the size it was made with). The booleans and
// the three special numbers are immortal objects in static storage, made when the library loads and
// never destroyed, so that other images may still use them from their static destructors.
#include "Runtime.hpp"

#include <CoreFoundation/CFNumber.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

// Equality is by value and not by address. The base class is told the object is constant, in line
// with the two instances built below in storage that is never freed.
struct __CFBoolean final : cf::Object {
    explicit __CFBoolean(bool v) : Object(cf::kBooleanTypeID, true), value(v) {}

    // The cast is unchecked, so the caller must already know that both objects are booleans.
    bool Equals(const Object& other) const override { return value == static_cast<const __CFBoolean&>(other).value; }
    CFHashCode Hash() const override { return value ? 1 : 0; }
    std::string Describe() const override { return value ? "true" : "false"; }

    const bool value;
};

// isFloat decides which field holds the value: real when it is true, integer when it is false.
// CFNumberCreate and the constants below set the other field to 0, and it must not be read as the
// value. The fields are const, so a number can be read from several threads without a lock.
struct __CFNumber final : cf::Object {
    __CFNumber(CFNumberType t, bool floating, SInt64 i, Float64 f, bool isConstant = false)
        : Object(cf::kNumberTypeID, isConstant), type(t), isFloat(floating), integer(i), real(f)
    {
    }

    Float64 AsDouble() const { return isFloat ? real : static_cast<Float64>(integer); }

    bool Equals(const Object& other) const override
    {
        const auto& o = static_cast<const __CFNumber&>(other);
        // Two integers are compared without passing through double, which cannot tell
        // 9007199254740993 from 9007199254740992.
        if (!isFloat && !o.isFloat) {
            return integer == o.integer;
        }
        // NaN does not equal itself under ==, so it is handled apart. Without this a NaN number
        // would not be equal to itself.
        if (std::isnan(AsDouble()) || std::isnan(o.AsDouble())) {
            return std::isnan(AsDouble()) && std::isnan(o.AsDouble());
        }
        return AsDouble() == o.AsDouble();
    }

    CFHashCode Hash() const override
    {
        // Whole doubles hash as the integer they stand for, because Equals treats 3 and 3.0 as the
        // same value: both hash to 3. Likewise -0.0 and 0.0 both give 0. The limit lies just below
        // 2^63, which keeps the cast to SInt64 in range.
        if (!isFloat || (std::isfinite(real) && real == std::floor(real) && std::fabs(real) < 9.2e18)) {
            return static_cast<CFHashCode>(isFloat ? static_cast<SInt64>(real) : integer);
        }
        // Fractions, infinities and very large magnitudes hash by their bit pattern, copied out
        // with memcpy because reading a double through an integer pointer is undefined.
        CFHashCode bits = 0;
        std::memcpy(&bits, &real, sizeof bits);
        return bits;
    }

    std::string Describe() const override
    {
        char text[64];
        if (!isFloat) {
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(integer));
        } else if (std::isnan(real)) {
            return "nan";
        } else if (std::isinf(real)) {
            return real > 0 ? "+infinity" : "-infinity";
        } else {
            // Seventeen significant digits are enough to read the same double back, so 0.1 appears
            // as 0.10000000000000001. The text fits easily in the buffer.
            std::snprintf(text, sizeof text, "%.17g", real);
        }
        return text;
    }

    const CFNumberType type;
    const bool isFloat;
    const SInt64 integer;
    const Float64 real;
};

namespace {

using Number = __CFNumber;

// Storage that is never destroyed.
template <class T>
struct Immortal {
    // Placement new builds T inside a plain byte array. Such an array has no destructor of its
    // own, so nothing runs T's destructor at exit.
    template <class... Args>
    explicit Immortal(Args... args)
    {
        object = new (storage) T(args...);
        cf::RegisterConstant(object);
    }
    alignas(T) unsigned char storage[sizeof(T)];
    T* object;
};

Immortal<__CFBoolean> gTrue(true);
Immortal<__CFBoolean> gFalse(false);
Immortal<Number> gPlusInfinity(kCFNumberFloat64Type, true, 0, std::numeric_limits<Float64>::infinity(), true);
Immortal<Number> gMinusInfinity(kCFNumberFloat64Type, true, 0, -std::numeric_limits<Float64>::infinity(), true);
Immortal<Number> gNaN(kCFNumberFloat64Type, true, 0, std::numeric_limits<Float64>::quiet_NaN(), true);

// The type a value made as `type` is kept and reported as; 0 for a type that does not exist.
CFNumberType Canonical(CFNumberType type)
{
    // Names for the same width fold into one type: kCFNumberIntType becomes kCFNumberSInt32Type.
    // long, CFIndex, NSInteger and CGFloat are all taken to be 64 bits wide.
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
        return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
        return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
        return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
        return kCFNumberFloat64Type;
    default:
        // CFNumberCreate and CFNumberGetValue test for this 0 before their own switches, so their
        // default branches see nothing but the 64-bit integer types.
        return 0;
    }
}

template <typename T>
T Load(const void* p)
{
    T v;
    // Copying bytes means the caller's pointer need not be aligned for T.
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void Store(void* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// An integer type's value from a number: clamped into range, and whether nothing was lost.
template <typename T>
bool ToInteger(const Number& n, T& out)
{
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    if (!n.isFloat) {
        // An integer out of range is clamped: 300 asked for as SInt8 gives 127 and false. For
        // SInt64 neither of these two tests can succeed.
        if (n.integer < static_cast<SInt64>(lo)) {
            out = lo;
            return false;
        }
        if (n.integer > static_cast<SInt64>(hi)) {
            out = hi;
            return false;
        }
        out = static_cast<T>(n.integer);
        return true;
    }
    // NaN fails every ordered comparison and would fall through to the cast below, which is
    // undefined for it.
    if (std::isnan(n.real)) {
        out = 0;
        return false;
    }
    // The lowest value is a negative power of two, which a double holds exactly. So -128.0 as
    // SInt8 is exact and returns true, while -128.5 gives -128 and false.
    if (n.real <= static_cast<Float64>(lo)) {
        out = lo;
        return n.real == static_cast<Float64>(lo);
    }
    // For SInt64 the highest value rounds up to 2^63 when made a double, one past the range.
    // Testing with >= keeps that value away from the cast.
    if (n.real >= static_cast<Float64>(hi)) {
        out = hi;
        return false;
    }
    // The cast drops the fraction, and converting back shows whether there was one: 2.5 gives 2,
    // and 2.0 differs from 2.5, so the result is false.
    out = static_cast<T>(n.real);
    return static_cast<Float64>(out) == n.real;
}

// Callers dereference the result without a null test, so they rely on cf::As not returning null.
const Number* Get(CFNumberRef number, const char* function)
{
    return cf::As<Number>(number, cf::kNumberTypeID, function);
}

}  // namespace

extern "C" {

// These must stay below the Immortal objects. Initialisers in one file run in order of definition,
// so placed earlier they would copy pointers that are still null.
const CFBooleanRef kCFBooleanTrue = gTrue.object;
const CFBooleanRef kCFBooleanFalse = gFalse.object;
const CFNumberRef kCFNumberPositiveInfinity = gPlusInfinity.object;
const CFNumberRef kCFNumberNegativeInfinity = gMinusInfinity.object;
const CFNumberRef kCFNumberNaN = gNaN.object;

CFTypeID CFBooleanGetTypeID(void)
{
    return cf::kBooleanTypeID;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    return cf::As<__CFBoolean>(boolean, cf::kBooleanTypeID, "CFBooleanGetValue")->value;
}

CFTypeID CFNumberGetTypeID(void)
{
    return cf::kNumberTypeID;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr)
{
    const CFNumberType type = Canonical(theType);
    if (type == 0 || valuePtr == nullptr) {
        return nullptr;
    }
    // The switch is on the type asked for, which says how to read the bytes, while the object is
    // given the canonical type.
    switch (theType) {
    case kCFNumberSInt8Type:
        return cf::Register(new Number(type, false, Load<SInt8>(valuePtr), 0));
    case kCFNumberCharType:
        // Read as signed char whatever the sign of plain char on the platform, so the byte 0xFF
        // becomes -1.
        return cf::Register(new Number(type, false, Load<signed char>(valuePtr), 0));
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return cf::Register(new Number(type, false, Load<SInt16>(valuePtr), 0));
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return cf::Register(new Number(type, false, Load<SInt32>(valuePtr), 0));
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
        // A Float32 widens to double without loss; the stored type still records that it was made
        // as one.
        return cf::Register(new Number(type, true, 0, Load<Float32>(valuePtr)));
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
        return cf::Register(new Number(type, true, 0, Load<Float64>(valuePtr)));
    default:
        return cf::Register(new Number(type, false, Load<SInt64>(valuePtr), 0));
    }
}

CFNumberType CFNumberGetType(CFNumberRef number)
{
    return Get(number, "CFNumberGetType")->type;
}

CFIndex CFNumberGetByteSize(CFNumberRef number)
{
    switch (Get(number, "CFNumberGetByteSize")->type) {
    case kCFNumberSInt8Type:
        return 1;
    case kCFNumberSInt16Type:
        return 2;
    case kCFNumberSInt32Type:
    case kCFNumberFloat32Type:
        return 4;
    // The stored type is already canonical, so what remains here is the 64-bit integer and the
    // 64-bit float.
    default:
        return 8;
    }
}

Boolean CFNumberIsFloatType(CFNumberRef number)
{
    return Get(number, "CFNumberIsFloatType")->isFloat;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr)
{
    const Number* n = Get(number, "CFNumberGetValue");
    if (valuePtr == nullptr || Canonical(theType) == 0) {
        return false;
    }
    // The type of the argument picks the width to convert to and store. The value is written even
    // when it was clamped or truncated, so a false result after this point does not mean the
    // buffer is untouched.
    auto integer = [&](auto zero) {
        decltype(zero) v = zero;
        const bool exact = ToInteger(*n, v);
        Store(valuePtr, v);
        return exact;
    };
    switch (theType) {
    case kCFNumberSInt8Type:
        return integer(SInt8(0));
    case kCFNumberCharType:
        return integer(static_cast<signed char>(0));
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return integer(SInt16(0));
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return integer(SInt32(0));
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: {
        const Float64 d = n->AsDouble();
        const auto f = static_cast<Float32>(d);
        Store(valuePtr, f);
        // Widening back shows whether rounding changed the value: 0.5 returns true, 0.1 returns
        // false. NaN is tested separately because it would never compare equal.
        return std::isnan(d) || static_cast<Float64>(f) == d;
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType: {
        const Float64 d = n->AsDouble();
        Store(valuePtr, d);
        // A stored double is returned as it is. An integer is checked by a round trip:
        // 9007199254740993 is written as 9007199254740992.0, which converts back to a different
        // integer, so the result is false.
        return n->isFloat || static_cast<SInt64>(d) == n->integer;
    }
    default:
        return integer(SInt64(0));
    }
}

CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void*)
{
    const Number* a = Get(number, "CFNumberCompare");
    const Number* b = Get(otherNumber, "CFNumberCompare");
    // As in Equals, two integers are ordered exactly; a pair with a float in it is ordered as
    // doubles.
    if (!a->isFloat && !b->isFloat) {
        return a->integer < b->integer ? kCFCompareLessThan
                                       : (a->integer > b->integer ? kCFCompareGreaterThan : kCFCompareEqualTo);
    }
    // NaN sorts below everything else and equals itself.
    const Float64 x = a->AsDouble();
    const Float64 y = b->AsDouble();
    if (std::isnan(x) || std::isnan(y)) {
        return std::isnan(x) && std::isnan(y) ? kCFCompareEqualTo : (std::isnan(x) ? kCFCompareLessThan : kCFCompareGreaterThan);
    }
    return x < y ? kCFCompareLessThan : (x > y ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

}  // extern "C"
