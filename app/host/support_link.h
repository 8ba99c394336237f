#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

// framesIn, the frame counter over statistics reports, lives with the session that reads it.
#include "app/session/session_peer_view.h"

namespace kelvo::app {

// The link a helper gives the customer of a waiting support session: the server's scheme, host
// and port, the path "/" and the single query parameter help=code.
QUrl supportLink(const QString& base, const QString& code);

// The server's scheme, host and port, the path "/" and the single query parameter
// `parameter`=code: the form of every link that carries a session's code.
QUrl codeLink(const QString& base, const QString& parameter, const QString& code);

}  // namespace kelvo::app
