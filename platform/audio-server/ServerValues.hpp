// How the server's own property values are made and read: fixed-size scalars, texts and id lists
// travel as the bytes the client library hands back to its caller.
#pragma once

#include "Server.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace korvalen::audio::values {

template <typename T>
Server::Value Scalar(T v)
{
    Server::Value out;
    out.bytes.assign(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}

inline Server::Value Text(std::string text)
{
    Server::Value out;
    out.kind = ValueKind::String;
    out.bytes = std::move(text);
    return out;
}

inline Server::Value IDs(const std::vector<AudioObjectID>& ids)
{
    Server::Value out;
    out.bytes.assign(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(AudioObjectID));
    return out;
}

template <typename T>
bool ReadScalar(const Server::Value& in, T& v)
{
    if (in.kind != ValueKind::Bytes || in.bytes.size() != sizeof(T)) {
        return false;
    }
    std::memcpy(&v, in.bytes.data(), sizeof(T));
    return true;
}

}  // namespace korvalen::audio::values
