#pragma once

#include <cstdint>

#include "SubscriptionFilter.h"

namespace ArdoTethra {

// A client's notification filter. A subscribe first records the request
// (setFilter); the manager's answer makes it active (commitFilter), no answer
// drops it (revertFilter). Until then isSubscribed answers from the old masks.
class ISubscriber {
  public:
    // The requested filter mask.
    virtual uint32_t getFilter() const = 0;
    virtual void setFilter(const SubscriptionFilter& requested) = 0;
    // Whether the active filter selects this notification type.
    virtual bool isSubscribed(int notifType) const = 0;
    virtual void revertFilter() = 0;
    virtual void commitFilter() = 0;

  protected:
    ~ISubscriber() = default;  // never deleted through this interface
};

}  // namespace ArdoTethra
