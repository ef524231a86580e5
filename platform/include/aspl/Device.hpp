// A device: its parameter record, streams, controls, clients, the zero time stamp and the IO
// operations, which call the IO handler's hooks.
//
// Real-time boundary: GetZeroTimeStamp, WillDoIOOperation, BeginIOOperation, DoIOOperation and
// EndIOOperation (with their Impl hooks) run on the host's IO thread. They take no lock and
// allocate nothing; streams, clients and handlers are read from lock-free snapshots.
#pragma once

#include <aspl/Client.hpp>
#include <aspl/ControlRequestHandler.hpp>
#include <aspl/Direction.hpp>
#include <aspl/DoubleBuffer.hpp>
#include <aspl/IORequestHandler.hpp>
#include <aspl/MuteControl.hpp>
#include <aspl/Object.hpp>
#include <aspl/Stream.hpp>
#include <aspl/VolumeControl.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace aspl {

struct DeviceParameters {
    std::string Name = "libASPL Device";
    std::string Manufacturer = "libASPL";
    // Empty: the device makes one, ModelUID + ":" + a random UUID, fixed at construction.
    std::string DeviceUID = "";
    std::string ModelUID = "libaspl";
    std::string SerialNumber = "";
    std::string FirmwareVersion = "";
    std::string IconURL = "";
    std::string ConfigurationApplicationBundleID = "";
    bool CanBeDefault = true;
    bool CanBeDefaultForSystemSounds = true;
    UInt32 SampleRate = 44100;
    UInt32 ChannelCount = 2;
    UInt32 Latency = 0;
    UInt32 SafetyOffset = 0;
    // 0: the sample rate, so one period is one second.
    UInt32 ZeroTimeStampPeriod = 0;
    bool ClockIsStable = true;
    AudioDeviceClockAlgorithmSelector ClockAlgorithm = kAudioDeviceClockAlgorithmSimpleIIR;
    UInt32 ClockDomain = 0;
    // true: the host mixes all clients' output and hands the mix over (process-mix and
    // write-mix); false: one mix-output operation per client.
    bool EnableMixing = true;
    bool EnableRealtimeTracing = false;
};

class Device : public Object {
public:
    explicit Device(std::shared_ptr<const Context> context, const DeviceParameters& params = {});
    ~Device() override;

    AudioClassID GetClass() const override;
    AudioClassID GetBaseClass() const override;
    bool IsInstance(AudioClassID classID) const override;

    // Backs kAudioObjectPropertyName.
    virtual std::string GetName() const;
    // Backs kAudioObjectPropertyManufacturer.
    virtual std::string GetManufacturer() const;
    // Backs kAudioDevicePropertyDeviceUID.
    virtual std::string GetDeviceUID() const;
    // Backs kAudioDevicePropertyModelUID.
    virtual std::string GetModelUID() const;
    // Backs kAudioObjectPropertySerialNumber.
    virtual std::string GetSerialNumber() const;
    // Backs kAudioObjectPropertyFirmwareVersion.
    virtual std::string GetFirmwareVersion() const;
    // Backs kAudioDevicePropertyIcon (a URL; the property is absent while this is empty).
    virtual std::string GetIconURL() const;
    // Backs kAudioDevicePropertyConfigurationApplication.
    virtual std::string GetConfigurationApplicationBundleID() const;
    // Backs kAudioDevicePropertyTransportType (default 'virt').
    virtual UInt32 GetTransportType() const;
    // Backs kAudioDevicePropertyRelatedDevices (default: this device only).
    virtual std::vector<AudioObjectID> GetRelatedDeviceIDs() const;
    // Backs kAudioDevicePropertyClockIsStable.
    virtual bool GetClockIsStable() const;
    // Backs kAudioDevicePropertyClockAlgorithm.
    virtual AudioDeviceClockAlgorithmSelector GetClockAlgorithm() const;
    // Backs kAudioDevicePropertyClockDomain.
    virtual UInt32 GetClockDomain() const;
    // Backs kAudioDevicePropertyLatency (input and output scope only).
    virtual UInt32 GetLatency() const;
    // Backs kAudioDevicePropertySafetyOffset (input and output scope only).
    virtual UInt32 GetSafetyOffset() const;
    // Backs kAudioDevicePropertyZeroTimeStampPeriod; the sample rate when the record says 0.
    // Lock-free.
    virtual UInt32 GetZeroTimeStampPeriod() const;
    // Backs kAudioDevicePropertyNominalSampleRate. Lock-free.
    virtual Float64 GetNominalSampleRate() const;
    // Backs kAudioDevicePropertyAvailableNominalSampleRates (default: the nominal rate).
    virtual std::vector<AudioValueRange> GetAvailableSampleRates() const;
    // Backs kAudioDevicePropertyPreferredChannelsForStereo (input and output scope only).
    virtual std::array<UInt32, 2> GetPreferredChannelsForStereo() const;
    virtual UInt32 GetPreferredChannelCount() const;
    virtual std::vector<AudioChannelDescription> GetPreferredChannels() const;
    // Backs kAudioDevicePropertyPreferredChannelLayout (input and output scope only): an
    // AudioChannelLayout with one description per preferred channel.
    virtual std::vector<UInt8> GetPreferredChannelLayout() const;
    // Backs kAudioDevicePropertyDeviceIsRunning: some client has IO running.
    virtual bool GetIsRunning() const;
    // Backs kAudioObjectPropertyIdentify.
    virtual bool GetIsIdentifying() const;
    // Backs kAudioDevicePropertyDeviceIsAlive.
    virtual bool GetIsAlive() const;
    // Backs kAudioDevicePropertyIsHidden.
    virtual bool GetIsHidden() const;
    // Backs kAudioDevicePropertyDeviceCanBeDefaultDevice (input and output scope only).
    virtual bool GetCanBeDefaultDevice() const;
    // Backs kAudioDevicePropertyDeviceCanBeDefaultSystemDevice (input and output scope only).
    virtual bool GetCanBeDefaultSystemDevice() const;
    // Backs kAudioDevicePropertyStreams: all streams in the global scope, else those of the
    // scope's direction.
    virtual std::vector<AudioObjectID> GetStreamIDs(
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
    // Backs kAudioObjectPropertyControlList: all controls in the global scope, else those of
    // the scope.
    virtual std::vector<AudioObjectID> GetControlIDs(
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;

    OSStatus SetLatencyAsync(UInt32 latency);
    OSStatus SetSafetyOffsetAsync(UInt32 offset);
    OSStatus SetZeroTimeStampPeriodAsync(UInt32 period);
    // 'unop' unless the rate lies in one of the available ranges (an empty list allows any).
    OSStatus SetNominalSampleRateAsync(Float64 rate);
    OSStatus SetAvailableSampleRatesAsync(std::vector<AudioValueRange> rates);
    OSStatus SetPreferredChannelsForStereoAsync(std::array<UInt32, 2> channels);
    OSStatus SetPreferredChannelCountAsync(UInt32 channelCount);
    OSStatus SetPreferredChannelsAsync(std::vector<AudioChannelDescription> channels);
    OSStatus SetPreferredChannelLayoutAsync(std::vector<UInt8> channelLayout);

    OSStatus SetIsIdentifying(bool isIdentifying);
    OSStatus SetIsAlive(bool isAlive);
    OSStatus SetIsHidden(bool isHidden);
    OSStatus SetCanBeDefaultDevice(bool value);
    OSStatus SetCanBeDefaultSystemDevice(bool value);

    UInt32 GetStreamCount(Direction dir) const;
    std::shared_ptr<Stream> GetStreamByIndex(Direction dir, UInt32 idx) const;
    std::shared_ptr<Stream> GetStreamByID(AudioObjectID streamID) const;

    // A stream in the device's format (nominal rate, preferred channel count), after the
    // channels of earlier streams of that direction.
    std::shared_ptr<Stream> AddStreamAsync(Direction dir);
    std::shared_ptr<Stream> AddStreamAsync(const StreamParameters& params);
    void AddStreamAsync(std::shared_ptr<Stream> stream);
    // The stream plus a volume and a mute control in its direction's scope, attached to it.
    std::shared_ptr<Stream> AddStreamWithControlsAsync(Direction dir);
    std::shared_ptr<Stream> AddStreamWithControlsAsync(const StreamParameters& params);
    void RemoveStreamAsync(std::shared_ptr<Stream> stream);

    UInt32 GetVolumeControlCount(AudioObjectPropertyScope scope) const;
    std::shared_ptr<VolumeControl> GetVolumeControlByIndex(AudioObjectPropertyScope scope,
                                                           UInt32 idx) const;
    std::shared_ptr<VolumeControl> GetVolumeControlByID(AudioObjectID controlID) const;
    std::shared_ptr<VolumeControl> AddVolumeControlAsync(AudioObjectPropertyScope scope);
    std::shared_ptr<VolumeControl> AddVolumeControlAsync(const VolumeControlParameters& params);
    void AddVolumeControlAsync(std::shared_ptr<VolumeControl> control);
    void RemoveVolumeControlAsync(std::shared_ptr<VolumeControl> control);

    UInt32 GetMuteControlCount(AudioObjectPropertyScope scope) const;
    std::shared_ptr<MuteControl> GetMuteControlByIndex(AudioObjectPropertyScope scope,
                                                       UInt32 idx) const;
    std::shared_ptr<MuteControl> GetMuteControlByID(AudioObjectID controlID) const;
    std::shared_ptr<MuteControl> AddMuteControlAsync(AudioObjectPropertyScope scope);
    std::shared_ptr<MuteControl> AddMuteControlAsync(const MuteControlParameters& params);
    void AddMuteControlAsync(std::shared_ptr<MuteControl> control);
    void RemoveMuteControlAsync(std::shared_ptr<MuteControl> control);

    // Null installs a handler that does nothing. The raw-pointer forms leave the object's
    // lifetime to the caller.
    void SetControlHandler(std::shared_ptr<ControlRequestHandler> handler);
    void SetControlHandler(ControlRequestHandler* handler);
    ControlRequestHandler* GetControlHandler() const;
    void SetIOHandler(std::shared_ptr<IORequestHandler> handler);
    void SetIOHandler(IORequestHandler* handler);
    IORequestHandler* GetIOHandler() const;

    // Host requests. Wrong object: '!obj'; null info: 'nope'; the handler refusing: 'what'.
    virtual OSStatus AddClient(AudioObjectID objectID,
                               const AudioServerPlugInClientInfo* rawClientInfo);
    // Unknown client: 'nope'.
    virtual OSStatus RemoveClient(AudioObjectID objectID,
                                  const AudioServerPlugInClientInfo* rawClientInfo);
    UInt32 GetClientCount() const;
    std::vector<std::shared_ptr<Client>> GetClients() const;
    std::shared_ptr<Client> GetClientByID(UInt32 clientID) const;

    // Host IO requests: each checks the object id ('!obj') and calls its Impl.
    virtual OSStatus StartIO(AudioObjectID objectID, UInt32 clientID);
    virtual OSStatus StopIO(AudioObjectID objectID, UInt32 clientID);
    virtual OSStatus GetZeroTimeStamp(AudioObjectID objectID, UInt32 clientID,
                                      Float64* outSampleTime, UInt64* outHostTime,
                                      UInt64* outSeed);
    virtual OSStatus WillDoIOOperation(AudioObjectID objectID, UInt32 clientID,
                                       UInt32 operationID, Boolean* outWillDo,
                                       Boolean* outWillDoInPlace);
    virtual OSStatus BeginIOOperation(AudioObjectID objectID, UInt32 clientID,
                                      UInt32 operationID, UInt32 ioBufferFrameSize,
                                      const AudioServerPlugInIOCycleInfo* ioCycleInfo);
    virtual OSStatus DoIOOperation(AudioObjectID objectID, AudioObjectID streamID,
                                   UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                                   const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                                   void* ioMainBuffer, void* ioSecondaryBuffer);
    virtual OSStatus EndIOOperation(AudioObjectID objectID, UInt32 clientID, UInt32 operationID,
                                    UInt32 ioBufferFrameSize,
                                    const AudioServerPlugInIOCycleInfo* ioCycleInfo);

    // Runs func at once when the host is not involved yet (no host, no owner, or already
    // inside a configuration change); else asks the host, which calls
    // PerformConfigurationChange when the device may change.
    virtual void RequestConfigurationChange(std::function<void()> func = {});
    virtual void RequestOwnershipChange(Object* owner, bool shouldHaveOwnership);
    virtual OSStatus PerformConfigurationChange(AudioObjectID objectID, UInt64 changeAction,
                                                void* changeInfo);
    virtual OSStatus AbortConfigurationChange(AudioObjectID objectID, UInt64 changeAction,
                                              void* changeInfo);

protected:
    virtual OSStatus SetLatencyImpl(UInt32 latency);
    virtual OSStatus SetSafetyOffsetImpl(UInt32 offset);
    virtual OSStatus SetZeroTimeStampPeriodImpl(UInt32 period);
    virtual OSStatus SetNominalSampleRateImpl(Float64 rate);
    virtual OSStatus SetAvailableSampleRatesImpl(std::vector<AudioValueRange> rates);
    virtual OSStatus SetPreferredChannelsForStereoImpl(std::array<UInt32, 2> channels);
    virtual OSStatus SetPreferredChannelCountImpl(UInt32 channelCount);
    virtual OSStatus SetPreferredChannelsImpl(std::vector<AudioChannelDescription> channels);
    virtual OSStatus SetPreferredChannelLayoutImpl(std::vector<UInt8> channelLayout);
    // Fails with 'unop': identification needs hardware.
    virtual OSStatus SetIsIdentifyingImpl(bool isIdentifying);
    virtual OSStatus SetIsAliveImpl(bool isAlive);
    virtual OSStatus SetIsHiddenImpl(bool isHidden);
    virtual OSStatus SetCanBeDefaultDeviceImpl(bool value);
    virtual OSStatus SetCanBeDefaultSystemDeviceImpl(bool value);

    // startCount: clients running before this start. Only 0 calls OnStartIO and re-anchors the
    // clock.
    virtual OSStatus StartIOImpl(UInt32 clientID, UInt32 startCount);
    // startCount: clients still running after this stop. Only 0 calls OnStopIO.
    virtual OSStatus StopIOImpl(UInt32 clientID, UInt32 startCount);
    // Default: whole periods since IO started, at most one step forward per call.
    virtual OSStatus GetZeroTimeStampImpl(UInt32 clientID, Float64* outSampleTime,
                                          UInt64* outHostTime, UInt64* outSeed);
    virtual OSStatus WillDoIOOperationImpl(UInt32 clientID, UInt32 operationID,
                                           Boolean* outWillDo, Boolean* outWillDoInPlace);
    virtual OSStatus BeginIOOperationImpl(UInt32 clientID, UInt32 operationID,
                                          UInt32 ioBufferFrameSize,
                                          const AudioServerPlugInIOCycleInfo* ioCycleInfo);
    virtual OSStatus DoIOOperationImpl(AudioObjectID streamID, UInt32 clientID,
                                       UInt32 operationID, UInt32 ioBufferFrameSize,
                                       const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                                       void* ioMainBuffer, void* ioSecondaryBuffer);
    virtual OSStatus EndIOOperationImpl(UInt32 clientID, UInt32 operationID,
                                        UInt32 ioBufferFrameSize,
                                        const AudioServerPlugInIOCycleInfo* ioCycleInfo);

    const detail::PropertyEntry* FindProperty(
        const AudioObjectPropertyAddress& address) const override;

private:
    using StreamList = std::vector<std::shared_ptr<Stream>>;
    using ClientList = std::vector<std::shared_ptr<Client>>;

    void PublishStreams();

    const DeviceParameters params_;
    const std::string deviceUID_;

    std::atomic<Float64> nominalSampleRate_;
    std::atomic<UInt32> latency_;
    std::atomic<UInt32> safetyOffset_;
    std::atomic<UInt32> zeroTimeStampPeriod_;
    std::atomic<UInt32> preferredChannelCount_;
    std::atomic<bool> isIdentifying_{false};
    std::atomic<bool> isAlive_{true};
    std::atomic<bool> isHidden_{false};
    std::atomic<bool> canBeDefault_;
    std::atomic<bool> canBeDefaultSystem_;

    mutable std::mutex mutex_;
    std::vector<AudioValueRange> availableSampleRates_;
    std::array<UInt32, 2> preferredChannelsForStereo_{1, 2};
    std::vector<AudioChannelDescription> preferredChannels_;
    std::vector<UInt8> preferredChannelLayout_;
    StreamList streams_;
    std::vector<std::shared_ptr<VolumeControl>> volumeControls_;
    std::vector<std::shared_ptr<MuteControl>> muteControls_;

    // What the IO path reads.
    DoubleBuffer<StreamList> streamsForIO_;
    std::atomic<UInt32> inputStreamCount_{0};
    std::atomic<UInt32> outputStreamCount_{0};

    std::mutex clientsMutex_;
    DoubleBuffer<ClientList> clients_;

    ControlRequestHandler noControlHandler_;
    IORequestHandler noIOHandler_;
    std::mutex handlerMutex_;
    std::shared_ptr<ControlRequestHandler> controlHandlerOwned_;
    std::shared_ptr<IORequestHandler> ioHandlerOwned_;
    std::atomic<ControlRequestHandler*> controlHandler_;
    std::atomic<IORequestHandler*> ioHandler_;

    std::mutex ioMutex_;
    std::atomic<UInt32> ioCount_{0};
    std::atomic<UInt64> anchorHostTime_{0};
    std::atomic<UInt64> periodCounter_{0};
    std::atomic<Float64> lastZeroSampleTime_{0};

    std::mutex changeMutex_;
    std::map<UInt64, std::function<void()>> pendingChanges_;
    UInt64 nextChangeAction_ = 1;
};

}  // namespace aspl
