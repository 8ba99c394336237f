#pragma once

// The security-code check and its failure live with the session services.
#include "app/session_services/session_verification.h"
