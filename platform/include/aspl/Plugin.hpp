// The plug-in object (id 1): the root of a driver's tree, owner of the devices the host sees.
#pragma once

#include <aspl/Device.hpp>
#include <aspl/Object.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace aspl {

struct PluginParameters {
    std::string Manufacturer = "libASPL";
    std::string ResourceBundlePath = "";
};

class Plugin : public Object {
public:
    explicit Plugin(std::shared_ptr<const Context> context, const PluginParameters& params = {});

    AudioClassID GetClass() const override;
    AudioClassID GetBaseClass() const override;
    bool IsInstance(AudioClassID classID) const override;

    // Backs kAudioObjectPropertyManufacturer.
    virtual std::string GetManufacturer() const;
    // Backs kAudioPlugInPropertyResourceBundle.
    virtual std::string GetResourceBundlePath() const;
    // Backs kAudioPlugInPropertyDeviceList, in the order the devices were added.
    virtual std::vector<AudioObjectID> GetDeviceIDs() const;
    // Backs kAudioPlugInPropertyTranslateUIDToDevice (0 for an unknown UID).
    virtual AudioObjectID GetDeviceIDByUID(const std::string& uid) const;

    UInt32 GetDeviceCount() const;
    std::shared_ptr<Device> GetDeviceByIndex(UInt32 idx) const;
    std::shared_ptr<Device> GetDeviceByID(AudioObjectID deviceID) const;
    bool HasDevice(std::shared_ptr<Device> device) const;

    // Attaches the device (ignored when it already has an owner) and tells the host that the
    // owned objects and the device list changed. The host is told after the plug-in's own lock
    // is released, on the caller's thread.
    void AddDevice(std::shared_ptr<Device> device);
    // Detaches the device (ignored when it has no owner), with the same notification.
    void RemoveDevice(std::shared_ptr<Device> device);

protected:
    const detail::PropertyEntry* FindProperty(
        const AudioObjectPropertyAddress& address) const override;

private:
    const PluginParameters params_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Device>> devices_;
};

}  // namespace aspl
