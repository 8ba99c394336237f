#include "app/core/widgets/notice_host.h"

#include "app/core/widgets/kit_rules.h"

namespace kelvo::app {

void NoticeHost::show(const QString& text) {
    text_ = text;
    shown_ = true;
    hide_ = kit::clock().singleShot(kShowMs, [this]() { dismiss(); });
    emit changed();
}

void NoticeHost::dismiss() {
    hide_.cancel();
    if (!shown_)
        return;
    shown_ = false;
    emit changed();
}

}  // namespace kelvo::app
