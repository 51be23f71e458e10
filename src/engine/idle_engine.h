// An engine that never connects: a stand-in where no proxy engine is available.
#pragma once

#include "engine/engine.h"

namespace korvante::engine {

class IdleEngine final : public Engine {
public:
    engine::Status Status() override { return {}; }
    bool Active() override { return false; }
    void Connect() override {}
    void Reconnect() override {}
    void Disconnect() override {}
    void Fail(const std::string&) override {}
};

}  // namespace korvante::engine
