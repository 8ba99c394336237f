#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace kelvo::app {

class Preferences;
class SecureVault;

// The secret by which the server recognises this computer re-registering: 16 secure random
// bytes as unpadded base64url. It lives in the vault; a copy that older builds left in the
// preferences is moved there once.
struct EnrollmentSecret {
    QString value;
    // False: the vault could not keep it; the value serves this one registration only.
    bool stored = false;
};

// vaultKey is "kelvo." + preferenceKey. Never fails: a vault that fails gives an unstored
// secret (the old copy when there is one).
QCoro::Task<EnrollmentSecret> obtainEnrollmentSecret(SecureVault& vault, Preferences& preferences,
                                                     QString preferenceKey);
QString newEnrollmentSecret();

}  // namespace kelvo::app
