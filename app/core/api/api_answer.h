#pragma once

#include <QByteArray>

#include "toolkit/errors.h"
#include "toolkit/json.h"

// What the server client makes of an answer once it has arrived: pure functions over the
// status, the Content-Type and the body, apart from the network so they can be tried on any
// input.
namespace kelvo::app {

// The most of a JSON answer (or a download's error answer) that is read and kept.
inline constexpr qint64 kMaxAnswerBytes = 8 * 1024 * 1024;

// The JSON object of an answer below 400; otherwise throws the ApiException it stands for,
// whose text is never empty: the answer's "error" (blank counts as none) for an object, else
// the unexpected-response failure.
Json readAnswer(int status, const QByteArray& contentType, const QByteArray& body);
// The failure a download's error answer (status 400 or above) stands for.
ApiException readDownloadFailure(int status, const QByteArray& contentType, const QByteArray& body);
// "The server returned an unexpected response.": status 502 below 400, else the status.
ApiException unexpectedAnswer(int status);

}  // namespace kelvo::app
