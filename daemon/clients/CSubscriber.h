#pragma once

#include "ISubscriber.h"

namespace ArdoTethra {

// The per-client filter record. Not locked itself: the client manager calls
// every operation with its client lock held.
class CSubscriber : public ISubscriber {
  public:
    uint32_t getFilter() const override;
    void setFilter(const SubscriptionFilter& requested) override;
    bool isSubscribed(int notifType) const override;
    void revertFilter() override;
    void commitFilter() override;
    virtual ~CSubscriber() = default;
    // The requested unreliable mask.
    virtual uint32_t getUnreliable() const;

  private:
    SubscriptionFilter active;     // the masks in force
    SubscriptionFilter requested;  // the masks most recently asked for
};

}  // namespace ArdoTethra
