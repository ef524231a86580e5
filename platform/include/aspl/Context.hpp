// What every object of one driver shares: the object dispatcher, the tracer and the host.
#pragma once

#include <aspl/Dispatcher.hpp>
#include <aspl/Tracer.hpp>

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <memory>

namespace aspl {

struct Context {
    explicit Context(std::shared_ptr<aspl::Tracer> tracer = {},
                     std::shared_ptr<aspl::Dispatcher> dispatcher = {});

    // Allocates object ids and finds objects by id.
    const std::shared_ptr<aspl::Dispatcher> Dispatcher;

    // Default: a tracer that writes nothing.
    const std::shared_ptr<aspl::Tracer> Tracer;

    // Set by the driver when the host calls Initialize; null before.
    std::atomic<AudioServerPlugInHostRef> Host = nullptr;
};

}  // namespace aspl
