// Persistent settings kept by the host on the driver's behalf (the host's storage calls).
// Values are stored as CFStrings; bytes, numbers and booleans are encoded as text.
#pragma once

#include <aspl/Context.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace aspl {

class Storage {
public:
    explicit Storage(std::shared_ptr<Context> context);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    virtual ~Storage();

    // second is false when there is no host, no such key, or the value is not of the type.
    std::pair<std::vector<UInt8>, bool> ReadBytes(std::string key) const;
    std::pair<std::string, bool> ReadString(std::string key) const;
    std::pair<bool, bool> ReadBoolean(std::string key) const;
    std::pair<SInt64, bool> ReadInt(std::string key) const;
    std::pair<Float64, bool> ReadFloat(std::string key) const;

    bool WriteBytes(std::string key, std::vector<UInt8> value);
    bool WriteString(std::string key, std::string value);
    bool WriteBoolean(std::string key, bool value);
    bool WriteInt(std::string key, SInt64 value);
    bool WriteFloat(std::string key, Float64 value);

    bool Delete(std::string key);

private:
    const std::shared_ptr<Context> context_;
};

}  // namespace aspl
