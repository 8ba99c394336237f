#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

class Preferences;
class SecureVault;

// The secret by which the server recognises this computer re-registering: 16 secure random
// bytes as unpadded base64url. It lives in the vault; a copy that older builds left in the
// preferences is moved there.
struct EnrollmentSecret {
    QString value;
    // False: the vault does not hold this value (it failed, or it holds another secret than the
    // old copy the server knows this computer by); keepEnrollmentSecret stores it once the
    // server accepted it.
    bool stored = false;
};

// vaultKey is "kelvo." + preferenceKey. Never fails. When the vault and the old preference copy
// differ, the old copy is the one to send (the server knows this computer by it) and both stay
// where they are until the server accepts it.
QCoro::Task<EnrollmentSecret> obtainEnrollmentSecret(SecureVault& vault, Preferences& preferences,
                                                     QString preferenceKey);
// After the server accepted `value`: writes it to the vault, reads it back and only then removes
// the clear-text preference copy. Never fails; a vault that fails leaves both copies as they are.
QCoro::Task<> keepEnrollmentSecret(SecureVault& vault, Preferences& preferences,
                                   QString preferenceKey, QString value);
QString newEnrollmentSecret();

}  // namespace kelvo::app
