#include "native/host/kelvo_shell.h"

#include <QWindow>

namespace kelvo::native {
namespace {
QPointer<KelvoShell> g_shared;
}

KelvoShell::KelvoShell(QWindow* window, QObject* parent) : QObject(parent), window_(window) {
    g_shared = this;
}

KelvoShell::~KelvoShell() {
    if (g_shared == this) g_shared = nullptr;
}

KelvoShell* KelvoShell::shared() { return g_shared.data(); }

void KelvoShell::setResident(bool resident) {
    if (!resident) noticePosted_ = false;
    resident_ = resident;
}

bool KelvoShell::windowShouldClose() {
    if (!resident_) return true;
    if (window_) window_->hide();
    if (!noticePosted_) {
        noticePosted_ = true;
        emit hiddenWindowNotice();
    }
    return false;
}

void KelvoShell::showWindow() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->requestActivate();
}

}  // namespace kelvo::native
