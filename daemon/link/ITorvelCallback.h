#pragma once

#include "types.h"

namespace ArdoTethra {

// What the manager link reports, called on the link's read thread. The data
// references are valid only during the call.
class ITorvelCallback {
  public:
    // A command response: its type, sequence number, response code and the
    // payload after the code (possibly empty).
    virtual void commandComplete(int cmdType, int seqNo, int responseCode,
                                 const ByteVector& data) = 0;
    // A notification: its type and the payload after the type byte.
    virtual void handleNotif(int notifType, const ByteVector& data) = 0;

  protected:
    ~ITorvelCallback() = default;  // never deleted through this interface
};

}  // namespace ArdoTethra
