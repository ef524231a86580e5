// Takes a fuzz input apart field by field. Reads past the end give zeros and empty pieces, so a
// target never has to check lengths before it reads; every byte is used at most once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvalen::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    size_t Remaining() const { return size_ - pos_; }

    template <typename T>
    T Scalar()
    {
        T value{};
        const size_t n = std::min(sizeof(T), Remaining());
        if (n > 0) {
            std::memcpy(&value, data_ + pos_, n);
        }
        pos_ += n;
        return value;
    }
    uint8_t Byte() { return Scalar<uint8_t>(); }
    bool Bool() { return (Byte() & 1) != 0; }

    // A piece of at most `limit` bytes whose length comes from the input.
    std::string Piece(size_t limit)
    {
        const size_t wanted = Scalar<uint16_t>();
        return Bytes(std::min(wanted, limit));
    }
    std::string Bytes(size_t count)
    {
        const size_t n = std::min(count, Remaining());
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }
    std::string Rest() { return Bytes(Remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace korvalen::fuzz
