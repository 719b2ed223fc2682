#pragma once

#include "types.h"

namespace ArdoTethra {

// Receiver of the frames that CHDLCDecoder finds on the line.
class IHDLCParser {
  public:
    // One good frame: the unstuffed packet bytes, flags and FCS removed, at
    // least one byte. The reference is to the decoder's own buffer and is
    // valid only during the call.
    virtual void handleFrame(const ByteVector& frame) = 0;

  protected:
    ~IHDLCParser() = default;  // never deleted through this interface
};

}  // namespace ArdoTethra
