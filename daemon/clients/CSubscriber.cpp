/*
 * Keeps two filter copies: setFilter changes only the requested one, which getFilter and
 * getUnreliable report; commitFilter makes it active for isSubscribed, and revertFilter discards
 * it.
 */
#include "CSubscriber.h"

namespace ArdoTethra {

uint32_t CSubscriber::getFilter() const {
    return requested.filter;
}

void CSubscriber::setFilter(const SubscriptionFilter& masks) {
    requested = masks;
}

bool CSubscriber::isSubscribed(int notifType) const {
    return maskSelects(active.filter, notifType);
}

void CSubscriber::revertFilter() {
    requested = active;
}

void CSubscriber::commitFilter() {
    active = requested;
}

uint32_t CSubscriber::getUnreliable() const {
    return requested.unreliable;
}

}  // namespace ArdoTethra
