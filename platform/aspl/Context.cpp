/*
 * Bundles a tracer and a dispatcher, replacing a null dispatcher with a default one and a null
 * tracer with a Noop one.
 */
#include <aspl/Context.hpp>

namespace aspl {

Context::Context(std::shared_ptr<aspl::Tracer> tracer, std::shared_ptr<aspl::Dispatcher> dispatcher)
    : Dispatcher(dispatcher ? std::move(dispatcher) : std::make_shared<aspl::Dispatcher>())
    , Tracer(tracer ? std::move(tracer) : std::make_shared<aspl::Tracer>(aspl::Tracer::Mode::Noop))
{
}

}  // namespace aspl
