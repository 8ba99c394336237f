#pragma once

#include <QtQml/qqmlregistration.h>
#include <QString>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "toolkit/json.h"
#include "toolkit/observable.h"

namespace kelvo::app {

// What this computer's anytime-access settings read of the devices page's anytime-access model:
// this computer's host entry, the grants, the members who could be granted access, and whether
// it has loaded. The settings never write it; they ask it to load again after each change.
class HostAccessModel : public Observable {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The devices page's model")
public:
    using Observable::Observable;

    virtual bool loaded() const = 0;
    virtual const std::optional<QString>& error() const = 0;
    virtual const std::vector<Json>& grants() const = 0;
    virtual const std::vector<Json>& members() const = 0;
    // This computer's host entry, or nullptr.
    virtual const Json* localHost() const = 0;
    virtual QCoro::Task<> load() = 0;
};

}  // namespace kelvo::app
