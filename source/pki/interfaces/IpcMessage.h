// The messages of the IPC bridge between a service and the dispatcher in the user's session:
// numbered calls and their answers as Mif record chains (ended by the end marker), one
// message each, over the pipes QELPKI_IPC_TOUSER (service -> dispatcher) and
// QELPKI_IPC_TOSERVICE (dispatcher -> service). A call carries FUNCTION_NR and its items; an
// answer RESULT (1 = success), its output item, and on failure ERROR_CODE and ERROR_TEXT when
// there are such.
//
// Each dispatcher has an instance of each pipe of its own (ipcPipeInstance), so that any
// number of services and sessions of one user each talk to their own dispatcher.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

// The items of a call or an answer (record OIDs).
namespace PKIIPC_DATA {
inline constexpr std::uint16_t FUNCTION_NR = 0;
inline constexpr std::uint16_t RESULT = 1;
inline constexpr std::uint16_t ERROR_CODE = 2;
inline constexpr std::uint16_t ERROR_TEXT = 3;  // the failed session's error text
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

// Pipe names. An instance lies in the IPC directory's directory of the dispatcher's user and
// carries the dispatcher's process id: "<user number>/QELPKI_IPC_TOUSER.<pid>".
inline constexpr char ipcPipeToService[] = "QELPKI_IPC_TOSERVICE";
inline constexpr char ipcPipeToUser[] = "QELPKI_IPC_TOUSER";

inline std::string ipcPipeInstance(std::string_view pipe, uid_t user, pid_t dispatcher) {
  return std::to_string(user) + '/' + std::string(pipe) + '.' + std::to_string(dispatcher);
}

// The dispatcher's process id in an instance's file name ("QELPKI_IPC_TOUSER.<pid>"); 0
// for any other name.
inline pid_t ipcInstanceDispatcher(std::string_view fileName, std::string_view pipe) {
  if (fileName.size() <= pipe.size() + 1 || !fileName.starts_with(pipe) || fileName[pipe.size()] != '.') {
    return 0;
  }
  const std::string_view digits = fileName.substr(pipe.size() + 1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return error == std::errc() && end == digits.data() + digits.size() && pid > 0 && digits.front() != '0' ? pid : 0;
}

// The dispatcher's command line: the program, this entry, the service's user number and
// process id.
inline constexpr char ipcStartEntry[] = "StartIpcDispatcher";
// What the dispatcher receives when a thread of its service that started it ends, the last
// one with the service; it ends once its parent is no longer the service.
inline constexpr int ipcParentDeathSignal = SIGUSR2;
