#pragma once

#include <QHash>
#include <QVariantMap>

#include "native/host/host_context.h"

namespace kelvo::native {

// Turns validated remote input into system events on the approved display and keeps track of
// what it holds down. Every field of an event is checked before anything is posted; fields the
// checks do not know are never read, so nothing unvalidated reaches the platform.
class HostInput {
public:
    explicit HostInput(HostContext& context);

    // One input event; false when it is invalid, unsupported or cannot be created.
    bool input(const QVariantMap& event);
    // One key transition, keeping `pressed` and `flags` current; false only when the event
    // cannot be created, in which case nothing changes.
    bool postKey(quint16 virtualKey, bool down);
    // Lets go of every held key and button and disarms control. The approved display stays.
    void release();

    const QHash<QString, quint16>& keys() const { return keys_; }

private:
    bool pointer(const QVariantMap& event);
    bool key(const QVariantMap& event);
    bool text(const QVariantMap& event);
    bool scroll(const QVariantMap& event);

    HostContext& context_;
    const QHash<QString, quint16> keys_;
};

}  // namespace kelvo::native
