// Certificate names as the system renders them, in the ANSI code page: configured subject
// and issuer patterns are matched against these texts.
//
// X.500 text (CERT_X500_NAME_STR): the most specific RDN first, RDNs joined by ", ", the
// values of a multi-valued RDN by " + ", each as KEY=value with the X.500 key (CN, O, OU, L,
// S, C, E, ...) or "OID." and the dotted OID. A value is quoted ("...") when it is empty,
// begins or ends with white space, or holds one of , + = " < > # ; or a line break; a quote
// inside is doubled. Values that are no strings are '#' and their hex (octet strings: their
// content; anything else: the whole encoding).
//
// Simple display name: the first CN of the name, else the first OU, else O, else the e-mail
// address attribute; else the first rfc822Name of the certificate's alternative names
// (subject or issuer); else the name's first attribute.
#pragma once

#include <openssl/types.h>

#include <string>

namespace qel::wincrypt {

std::string x500NameText(const X509_NAME* name);
// The subject's, or the issuer's with issuer set.
std::string simpleDisplayName(X509* cert, bool issuer);

}  // namespace qel::wincrypt
