#include "app/session/session_context.h"

#include "app/core/api/api.h"
#include "toolkit/errors.h"

namespace kelvo::app {

bool SessionContext::signedIn() const {
    return api.token().has_value() && !api.token()->isEmpty();
}

void SessionContext::setStatus(const QString& s) {
    // A terminal status never changes again, and only the listed texts are ever stored.
    Q_ASSERT(session_text::isStatus(s));
    if (terminal() || !session_text::isStatus(s))
        return;
    status = s;
}

void SessionContext::fail(const std::exception_ptr& failure) {
    fail(exceptionText(failure));
}

void SessionContext::fail(const QString& text) {
    error = text;
    if (notify)
        notify();
}

}  // namespace kelvo::app
