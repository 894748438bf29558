// The messages of the IPC bridge between a service and the dispatcher in the user's session:
// numbered calls and their answers as Mif record chains (ended by the end marker), one
// message each, over the pipes QELPKI_IPC_TOUSER (service -> dispatcher) and
// QELPKI_IPC_TOSERVICE (dispatcher -> service). A call carries FUNCTION_NR and its items; an
// answer RESULT (1 = success), optionally ERROR_CODE, and its output item.
#pragma once

#include <cstdint>

// The items of a call or an answer (record OIDs).
namespace PKIIPC_DATA {
inline constexpr std::uint16_t FUNCTION_NR = 0;
inline constexpr std::uint16_t RESULT = 1;
inline constexpr std::uint16_t ERROR_CODE = 2;
inline constexpr std::uint16_t CERT_NR = 5;  // certificate or key number
inline constexpr std::uint16_t PKI_MEDIA = 10;
inline constexpr std::uint16_t INIT_DATA = 11;     // init block (media 5)
inline constexpr std::uint16_t INIT_TEXT = 12;     // media 1 and 2: the interface's name
inline constexpr std::uint16_t INIT_NUMBER1 = 13;  // media 1 and 2: its first number
inline constexpr std::uint16_t INIT_NUMBER2 = 14;  // media 1 and 2: its second number
inline constexpr std::uint16_t PIN_DATA = 20;
inline constexpr std::uint16_t ENTER_PIN = 21;     // answer of IsEnterPin
inline constexpr std::uint16_t CERT_ROOM = 22;
inline constexpr std::uint16_t CERT_DATA = 23;
inline constexpr std::uint16_t ISSUER_ROOM = 24;
inline constexpr std::uint16_t ISSUERCERT_DATA = 26;
inline constexpr std::uint16_t HASH_ROOM = 30;     // room of the output of decryption and signing
inline constexpr std::uint16_t HASH_DATA = 31;
inline constexpr std::uint16_t SIGNATURE_ROOM = 32;  // room of the output of RsaPrivateEncrypt
inline constexpr std::uint16_t SIGNATURE_DATA = 33;
inline constexpr std::uint16_t PADDING = 34;  // PaddingParams as its Mif block
inline constexpr std::uint16_t TYPE = 40;     // type or information id
inline constexpr std::uint16_t CONFIG = 41;   // configuration block of GetAvailableEntries
inline constexpr std::uint16_t RESULT_ROOM = 42;
inline constexpr std::uint16_t RESULT_DATA = 43;
inline constexpr std::uint16_t UPDATE_DATA = 44;
inline constexpr std::uint16_t CARD_PRESENT = 45;  // 1 = yes
inline constexpr std::uint16_t READER_NAME = 46;
inline constexpr std::uint16_t LOG_LEVEL = 100;
inline constexpr std::uint16_t LOG_TEXT = 101;
inline constexpr std::uint16_t CARD_STATE = 102;
}  // namespace PKIIPC_DATA

// Function numbers. Those of the PKI operations are the session operation's number + 10.
enum IpcFunction : int {
  ipcInit = 1,
  ipcEndOfUse = 2,  // sent by the service when it lets go of the interface
  ipcGetInfo = 13,
  ipcIsCardInserted = 15,
  ipcLogout = 17,
  ipcCheckPin = 18,
  ipcIsEnterPin = 23,
  ipcGetCert = 25,
  ipcGetIssuerCert = 26,
  ipcRsaPrivateEncrypt = 28,
  ipcRsaPrivateDecrypt = 29,
  ipcSignHash = 30,
  ipcGetAvailableEntries = 33,
  ipcGetData = 34,
  ipcUpdateData = 35,
  // From the dispatcher to the service.
  ipcLog = 100,
  ipcState = 101,
};

// The configuration block of the IPC interface's Init (record OIDs).
inline constexpr std::uint16_t QELPKI_CFG_IPC_MEDIA = 121;
inline constexpr std::uint16_t QELPKI_CFG_IPC_SESSIONID = 122;  // login session of the user
inline constexpr std::uint16_t QELPKI_CFG_IPC_INITDATA = 123;   // media 5
inline constexpr std::uint16_t QELPKI_CFG_IPC_INITTEXT = 124;   // media 1 and 2
inline constexpr std::uint16_t QELPKI_CFG_IPC_INITNUMBER1 = 125;
inline constexpr std::uint16_t QELPKI_CFG_IPC_INITNUMBER2 = 126;

// Pipe names, in the IPC directory; the dispatcher's lies in the directory of its user,
// named by the user's number.
inline constexpr char ipcPipeToService[] = "QELPKI_IPC_TOSERVICE";
inline constexpr char ipcPipeToUser[] = "QELPKI_IPC_TOUSER";
