// The error codes that the PKI library leaves in a caller's err output: every number once,
// with one name. An interface or driver that reports a new code adds it here, in order.
// (Session error texts are numbered separately, by the message catalogue in PkiMessages.h.)
// The codes of the certificate utilities (2000 + an OpenSSL verification code, 2003 to 2116)
// are named once, in x509/CertUtils.h (CertCheckError); the chain verification's own 2000-range
// codes are here.
#pragma once

namespace qel::pki {

inline constexpr int errNotSupported = 1;
inline constexpr int errWrongPin = 11;         // wrong PIN, or no PIN available
inline constexpr int errPinLocked = 12;
inline constexpr int errPinFailed = 13;        // another login or card failure
inline constexpr int errPinLength = 14;        // PIN length outside the limits
inline constexpr int errPinCheckFailed = 16;   // PIN check failed (DATEV card library)
inline constexpr int errKeyOperation = 21;     // the private-key operation failed
inline constexpr int errNoKeyEntry = 22;       // no key entry, or none matching
inline constexpr int errAccessDenied = 23;
inline constexpr int errReaderNotFound = 31;
inline constexpr int errFunctionMissing = 32;  // a library lacks a function it must have
inline constexpr int errTerminalInit = 33;     // the card terminal could not be started
inline constexpr int errLibraryNotFound = 34;
inline constexpr int errLibraryInit = 35;      // the library's start-up call failed
inline constexpr int errFileType = 41;         // file type not supported
inline constexpr int errKeyExists = 42;
inline constexpr int errCardData = 52;         // the token's data is missing or unusable
inline constexpr int errNoKey = 53;            // no key with that number
inline constexpr int errNotRsa = 54;
inline constexpr int errKeyUnusable = 55;      // the key cannot be deciphered or used
inline constexpr int errBadParameter = 56;     // missing argument, or parameters that do not fit
inline constexpr int errBadCertificate = 61;   // certificate not decodable
inline constexpr int errBadSignature = 62;
inline constexpr int errNoPublicKey = 63;
inline constexpr int errKeyType = 64;          // unsupported key type
inline constexpr int errRsaOperation = 65;     // RSA public-key operation failed
inline constexpr int errBufferTooSmall = 66;   // output does not fit, or no memory for it
inline constexpr int errNoSession = 67;
inline constexpr int errAlreadyStored = 68;
inline constexpr int errKeyInUse = 69;
inline constexpr int errNoCardConnection = 71;
inline constexpr int errNoRandom = 81;
inline constexpr int errNoCardOsForRandom = 82;
inline constexpr int errRandomIncomplete = 83;
inline constexpr int errNotFipsConform = 92;
inline constexpr int errFileNotFound = 1001;
inline constexpr int errPkcs12Unreadable = 1002;
inline constexpr int errNoIssuer = 2002;          // no issuer for the certificate
inline constexpr int errCaCrlNotYetValid = 2024;  // 2011 at a CA level
inline constexpr int errCaCrlExpired = 2025;      // 2012 at a CA level
inline constexpr int errCertNotDecodable = 2103;  // also: the issuer's key is unusable
inline constexpr int errNoCaIssuer = 2104;        // no issuer for a CA certificate
inline constexpr int errCaRevoked = 2106;         // 2023 at a CA level
inline constexpr int errRootSignature = 2110;     // the root's self-signature does not verify
inline constexpr int errCspStore = 3001;          // the certificate store cannot be opened or watched
inline constexpr int errCspNoCertificate = 3002;  // no certificate of the store passed the selection
inline constexpr int errCspNoKeyProvider = 3003;  // the selected certificate's key provider is not found
inline constexpr int errIpcUnknownFunction = 4501;   // the IPC peer knows no such function
inline constexpr int errIpcMediaUnsupported = 4502;  // media type not supported over IPC
inline constexpr int errIpcInitParameter = 4503;     // a parameter of the IPC interface's Init is missing
inline constexpr int errIpcSend = 4504;              // sending an IPC call failed
inline constexpr int errIpcReceive = 4505;           // receiving the answer of an IPC call failed
inline constexpr int errIpcCallParameter = 4510;     // a parameter of a received IPC call is missing
inline constexpr int errDigestInfoSha1 = 10001;  // digest algorithm mismatch, by algorithm
inline constexpr int errDigestInfoSha256 = 10002;
inline constexpr int errDigestInfoSha384 = 10003;
inline constexpr int errDigestInfoSha512 = 10004;

// Leaves code in a caller's err output; a null output is allowed and left alone.
inline void setErr(int* err, int code) noexcept {
  if (err != nullptr) {
    *err = code;
  }
}

}  // namespace qel::pki
