// PKCS#15 X509CertificateAttributes, of which the value (the certificate's Path) is
// decoded.
#pragma once

#include "pki/chipcard/Pkcs15ValueAttributes.h"

class PKCS15_X509CERTIFICATEATTRIBUTES : public Pkcs15ValueAttributes {};
