// PKCS#15 PrivateRSAKeyAttributes or PrivateECKeyAttributes, of which the value (the key's
// Path) is decoded.
#pragma once

#include "pki/chipcard/Pkcs15ValueAttributes.h"

class PKCS15_PRIVATEKEYATTRIBUTES : public Pkcs15ValueAttributes {};
