/*
 * Holds one process-wide list of licence loaders; collect() runs each loader once, keeps its text
 * and returns the entries in the order they were added.
 */
#include "toolkit/license_registry.h"

namespace kelvo {

LicenseRegistry& LicenseRegistry::instance() {
    static LicenseRegistry registry;
    return registry;
}

void LicenseRegistry::add(const QString& package, std::function<QString()> loader) {
    pending_.append(Pending{package, std::move(loader), std::nullopt});
}

QList<LicenseRegistry::Entry> LicenseRegistry::collect() {
    QList<Entry> out;
    for (Pending& p : pending_) {
        // A missing loader gives an empty text.
        if (!p.text) p.text = p.loader ? p.loader() : QString();
        out.append(Entry{p.package, *p.text});
    }
    return out;
}

}  // namespace kelvo
