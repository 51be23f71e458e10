// An engine that never connects: the service's stand-in until a connection engine is plugged in.
#pragma once

#include "engine/engine.h"

namespace korvante::engine {

class IdleEngine final : public Engine {
public:
    bool Active() override { return false; }
    void Connect() override {}
    void Reconnect() override {}
    void Disconnect() override {}
    void Fail(const std::string&) override {}
};

}  // namespace korvante::engine
