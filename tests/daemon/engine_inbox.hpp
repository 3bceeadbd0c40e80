#pragma once
// The engine's inbox as the tests of the process around it send to it and
// read from it: the daemon's tests use these names unqualified.

#include "daemon/engine/envelope.hpp"

namespace kivo::daemon {

using engine::Envelope;
using engine::EngineReceiver;
using engine::EngineSender;
using engine::engine_channel;
using engine::kEngineChannelCapacity;
namespace envelope = engine::envelope;

}  // namespace kivo::daemon
