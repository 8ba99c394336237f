#pragma once

#include <QWebSocket>
#include <memory>

namespace kelvo::app {

// Lets go of a socket its owner no longer wants: nothing of it reaches `keeper` any more, a
// connected socket sends its close frame before it is freed, any other is aborted at once.
// `keeper` becomes its parent, so it is freed with the keeper at the latest.
void retireSocket(std::unique_ptr<QWebSocket> socket, QObject* keeper);

}  // namespace kelvo::app
