#pragma once

#include <qcoro/qcorotask.h>

#include "toolkit/future.h"

namespace kelvo::app {

// What the sign-in screens offer the rest of the app. The screens install an implementation
// with the root view once they exist; until then the root view answers every identity prompt
// with false.
class SignInDialogs {
public:
    virtual ~SignInDialogs() = default;
    // Opens the identity-confirmation dialog (not dismissed by a click outside it); true only
    // when it closes with a confirmed identity.
    virtual Future<bool> confirmItIsYou() = 0;
    // Opens the modal sign-in dialog on its sign-in step, or on the sign-up step with
    // registerStep; completes when it closes. A call while one is open does nothing.
    virtual QCoro::Task<> authDialog(bool registerStep) = 0;
};

}  // namespace kelvo::app
