#pragma once

#include <boost/shared_ptr.hpp>

#include "types.h"

namespace ArdoTethra {

class CBoostClient;
using CBoostClientPtr = boost::shared_ptr<CBoostClient>;

// What a client session reports to the client manager; called on the I/O
// thread.
class ISimpleClientList {
  public:
    // The client's hello succeeded.
    virtual void addClient(const CBoostClientPtr& client) = 0;
    // An active client's connection ended.
    virtual void removeClient(const CBoostClientPtr& client) = 0;
    // A message from an active client.
    virtual void queueCommand(const CBoostClientPtr& client, const ClientMessage& message) = 0;

  protected:
    ~ISimpleClientList() = default;  // never deleted through this interface
};

}  // namespace ArdoTethra
