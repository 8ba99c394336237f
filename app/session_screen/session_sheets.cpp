/*
 * Keeps sheet openers registered by name and runs one on request: open() looks the name up, starts
 * the coroutine its opener returns and passes on the result once that finishes, while changed()
 * tells listeners that the registrations were altered.
 */
#include "app/session_screen/session_sheets.h"

namespace kelvo::app {

void SessionSheets::add(const QString& name, Opener opener) {
    if (!opener) {
        remove(name);
        return;
    }
    openers_.insert(name, std::move(opener));
    emit changed();
}

// Removing an unknown name is silent: changed() goes out only when an entry really went.
void SessionSheets::remove(const QString& name) {
    if (openers_.remove(name) > 0)
        emit changed();
}

QCoro::Task<bool> SessionSheets::open(QString name) {
    const auto it = openers_.constFind(name);
    if (it == openers_.constEnd())
        co_return false;
    // A copy: the sheet may register again, or go, while it is open.
    Opener opener = *it;
    QCoro::Task<bool> opening = opener();
    const bool result = co_await std::move(opening);
    co_return result;
}

void SessionSheets::setQuickMenu(QuickMenu menu) {
    quickMenu_ = std::move(menu);
    emit changed();
}

QCoro::Task<std::function<void()>> SessionSheets::openQuickMenu() {
    if (!quickMenu_)
        co_return std::function<void()>();
    QuickMenu menu = quickMenu_;
    QCoro::Task<std::function<void()>> showing = menu();
    std::function<void()> chosen = co_await std::move(showing);
    co_return chosen;
}

}  // namespace kelvo::app
