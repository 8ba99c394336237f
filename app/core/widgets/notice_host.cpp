/*
 * Holds a single notice: show arms a timer that calls dismiss, showWithAction cancels it so the
 * notice waits, and each visible change emits changed.
 */
#include "app/core/widgets/notice_host.h"

#include "app/core/widgets/kit_rules.h"

namespace kelvo::app {

void NoticeHost::show(const QString& text) {
    text_ = text;
    actionLabel_.clear();
    action_ = nullptr;
    shown_ = true;
    hide_ = kit::clock().singleShot(kShowMs, [this]() { dismiss(); });
    emit changed();
}

void NoticeHost::showWithAction(const QString& text, const QString& label,
                                std::function<void()> action) {
    hide_.cancel();
    text_ = text;
    actionLabel_ = label;
    action_ = std::move(action);
    shown_ = true;
    emit changed();
}

void NoticeHost::runAction() {
    // Taken out before dismissing, so a notice that the action itself shows keeps its own action
    // and stays visible.
    auto action = std::move(action_);
    action_ = nullptr;
    dismiss();
    if (action)
        action();
}

void NoticeHost::dismiss() {
    hide_.cancel();
    if (!shown_)
        return;
    shown_ = false;
    emit changed();
}

}  // namespace kelvo::app
