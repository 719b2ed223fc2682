#pragma once

#include "types.h"

namespace ArdoTethra {

// Receives each complete message that a frame parser cuts from a stream.
class ICommandCallback {
  public:
    virtual void handleCommand(const ClientMessage& message) = 0;

  protected:
    ~ICommandCallback() = default;  // never deleted through this interface
};

}  // namespace ArdoTethra
