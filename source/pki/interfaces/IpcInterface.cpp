/*
 * Implements the PKI interface by forwarding each operation to a dispatcher process started for
 * the user of a session. Init turns the configuration into an ipcInit request, finds the session's
 * user, prepares that user's pipe directory, starts the dispatcher, opens both pipes with a thread
 * running the server loop and then forwards the request. Each later operation builds a Request,
 * sends it through forward or forwardOutput and copies output items into the caller's buffers.
 * Calls of the dispatcher, log lines and card state, come back through handleCall. StopThreads
 * sends ipcEndOfUse, ends the dispatcher and only then stops the receive thread.
 */
#include "pki/interfaces/IpcInterface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "asn1/Mif.h"
#include "pal/Child.h"
#include "pal/OsError.h"
#include "pal/PathInfo.h"
#include "pal/ProcessControl.h"
#include "pal/Text.h"
#include "pal/UserAccount.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/interfaces/IpcMessage.h"
#include "pki/interfaces/IpcStaleDispatchers.h"
#include "util/SessionUserToken.h"
#include "wincrypt/StoreLayout.h"

using qel::pki::setErr;

namespace {

// File name of the dispatcher program, looked up under LibDir.
constexpr char dispatcherFile[] = "qelgacc";
constexpr char errorPrefix[] = "IPC: ";
// At most 63 characters of a reader name are copied, then the NUL.
constexpr std::size_t readerNameRoom = 64;  // with the NUL

// A call under construction; an item that does not fit a record leaves it incomplete.
class Request {
 public:
  // FUNCTION_NR goes first; callers chain the item setters and end with finished.
  explicit Request(int function) { integer(PKIIPC_DATA::FUNCTION_NR, function); }

  Request& integer(std::uint16_t oid, int value) {
    // complete_ is and-ed with each add's result, so one failed item keeps the request incomplete
    // even when later items succeed.
    complete_ = mif_.AddInt(oid, static_cast<std::int32_t>(value)) && complete_;
    return *this;
  }
  Request& bytes(std::uint16_t oid, const void* data, int length) {
    // A negative length, one above Mif::maxValueLength, or null data with a nonzero length fails
    // without calling AddBin; null data with length 0 adds an empty item.
    const bool fits = length >= 0 && static_cast<std::uint32_t>(length) <= Mif::maxValueLength &&
                      (data != nullptr || length == 0);
    complete_ = fits && mif_.AddBin(oid, data, static_cast<std::uint16_t>(length)) && complete_;
    return *this;
  }
  Request& text(std::uint16_t oid, const char* value) {
    // A null string marks the request incomplete instead of adding an item.
    complete_ = value != nullptr && mif_.AddStr(oid, value) && complete_;
    return *this;
  }
  // The room of the caller's buffer.
  Request& room(std::uint16_t oid, const int* length) { return integer(oid, length != nullptr ? *length : 0); }

  // The terminated chain; null when an item is missing.
  const Mif* finished() {
    // The end marker is added only to a complete request.
    if (!complete_ || !mif_.AddEnd()) {
      return nullptr;
    }
    return &mif_;
  }

 private:
  Mif mif_;  // wiped when it goes (it may hold a PIN)
  bool complete_ = true;
};

// An output the operation did not deliver.
void noOutput(int* length) {
  if (length != nullptr) {
    *length = 0;
  }
}

// The answer's output item into the caller's buffer, whose room *length holds; false (and
// length 0) for an answer without it, or with more than the room.
bool copyOutput(const Mif& answer, std::uint16_t oid, void* buffer, int* length) {
  const std::uint8_t* value = nullptr;
  int size = 0;
  // Fails when the output item is missing, *length is null, the room is smaller than the output,
  // or the buffer is null for a nonempty output: room 128 for a 256-byte output gives false and
  // *length 0, not the size needed.
  if (!answer.TryGetBinPtr(oid, &value, &size) || length == nullptr || *length < size ||
      (buffer == nullptr && size > 0)) {
    noOutput(length);
    return false;
  }
  // An empty output copies nothing, so a null buffer is fine for it.
  if (size > 0) {
    std::memcpy(buffer, value, static_cast<std::size_t>(size));
  }
  *length = size;
  return true;
}

}  // namespace

// The card counts as not ready until the dispatcher reports a state.
IpcInterface::IpcInterface() : IpcBaseBidirectional("IPC") {
  typeName_ = "Ipc";
  cardReady_ = 0;
}

void IpcInterface::StopThreads() {
  // The dispatcher ends first, while the receive thread still serves its log lines.
  try {
    // exchange clears the flag, so end of use is sent at most once even when StopThreads runs
    // again.
    if (std::exchange(dispatcherCalled_, false)) {
      sendEndOfUse();
    }
    StopDispatcher();
  } catch (const std::exception& e) {
    Log(LogLevel::error, "IPC: ending the dispatcher failed: %s", e.what());
  } catch (...) {
    Log(LogLevel::error, "IPC: ending the dispatcher failed");
  }
  // Cancel ends MasterLoop, which lets the join below return.
  serverPipe_.Cancel();
  QelPkiInterface::StopThreads();
  if (receiveThread_.joinable()) {
    receiveThread_.join();
  }
}

void IpcInterface::sendEndOfUse() {
  Request end(ipcEndOfUse);
  const Mif* request = end.finished();
  if (request == nullptr) {
    return;
  }
  // A read on a connection waits for its answer without limit: a dispatcher that has not
  // answered within the bound (stuck in its token, or stopped) is cut off, and killed after.
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  // Waits up to stopTimeoutMs_ for done; on timeout it cancels the client pipe the call is blocked
  // on.
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!answered.wait_for(lock, std::chrono::milliseconds(stopTimeoutMs_), [&] { return done; })) {
      clientPipe_.Cancel();
    }
  });
  // done is set under the mutex so the guard's predicate sees it; finish runs on both paths,
  // because destroying a still-joinable std::thread calls std::terminate.
  const auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    answered.notify_one();
    guard.join();
  };
  try {
    // The answer and its error are ignored; only reaching the end of the call matters.
    callFunction(*request, nullptr, nullptr);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

IpcInterface::~IpcInterface() {
  clientPipe_.Close();
  serverPipe_.Close();
}

// Each call returns a newly allocated interface.
QelPkiInterface* CreateIpcInterface() { return new IpcInterface(); }

// ---- Init and the dispatcher

void IpcInterface::setErrorText(int code) {
  // SetError receives the message's number and text with the "IPC: " prefix.
  const qel::pki::PkiMessage& text = errorMessage(code);
  SetError(text.number, text.text, errorPrefix);
}

// Returns 0 so callers can return fail(...) as the operation's failure result.
int IpcInterface::fail(int* err, int code) {
  setErr(err, code);
  setErrorText(code);
  return 0;
}

int IpcInterface::Init(const char* block, int length, int /*p3*/, int* err) {
  // *err is cleared first, so a success leaves it 0.
  setErr(err, 0);
  Log(LogLevel::detail, "IPC: Init ");
  // A joinable receive thread means an earlier Init got as far as its pipes; a second Init is
  // refused with errIpcSend and leaves the running dispatcher alone.
  if (receiveThread_.joinable()) {
    Log(LogLevel::error, "IPC: Init: the interface is initialised already");  // its pipes and thread are taken
    return fail(err, qel::pki::errIpcSend);
  }
  // A null block or non-positive length gives an empty configuration, whose first GetInt throws
  // and ends as errIpcInitParameter.
  const Mif config(block, block != nullptr && length > 0 ? static_cast<std::uint32_t>(length) : 0);
  // The whole configuration is read before a process is started for it.
  Request call(ipcInit);
  int sessionId = 0;
  try {
    const int media = config.GetInt(QELPKI_CFG_IPC_MEDIA);
    sessionId = config.GetInt(QELPKI_CFG_IPC_SESSIONID);
    call.integer(PKIIPC_DATA::PKI_MEDIA, media);
    // Media 1 and 2 take a text and two numbers, media 5 a binary block; any other media is
    // refused with errIpcMediaUnsupported.
    if (media == 1 || media == 2) {
      const std::string text = config.GetStr(QELPKI_CFG_IPC_INITTEXT);
      call.text(PKIIPC_DATA::INIT_TEXT, text.c_str())
          .integer(PKIIPC_DATA::INIT_NUMBER1, config.GetInt(QELPKI_CFG_IPC_INITNUMBER1))
          .integer(PKIIPC_DATA::INIT_NUMBER2, config.GetInt(QELPKI_CFG_IPC_INITNUMBER2));
    } else if (media == 5) {
      const std::uint8_t* data = nullptr;
      int size = 0;
      // TryGetBinPtr does not throw, so a missing block is turned into MifError to share the catch
      // below.
      if (!config.TryGetBinPtr(QELPKI_CFG_IPC_INITDATA, &data, &size)) {
        throw MifError("GetBinPtr: failed to get QELPKI_CFG_IPC_INITDATA", QELPKI_CFG_IPC_INITDATA);
      }
      call.bytes(PKIIPC_DATA::INIT_DATA, data, size);
    } else {
      Log(LogLevel::error, "IPC: pki media (%d) unsupported for ipc operation", media);
      return fail(err, qel::pki::errIpcMediaUnsupported);
    }
  } catch (const MifError& e) {
    Log(LogLevel::error, "IPC Init: internal error, missing parameter: %s", e.what());
    return fail(err, qel::pki::errIpcInitParameter);
  }
  // Null when an item did not fit, such as INIT_DATA longer than Mif::maxValueLength.
  const Mif* request = call.finished();
  if (request == nullptr) {
    return fail(err, qel::pki::errIpcInitParameter);
  }

  // The user's directory exists before any pipe is made in it.
  if (!findSessionUser(sessionId) || !prepareUserDirectory()) {
    return fail(err, qel::pki::errIpcSend);
  }
  // StopDispatcher also stops stale dispatchers of this user, which needs the user that
  // findSessionUser has just found.
  StopDispatcher();
  if (StartDispatcher(sessionId) == 0) {
    return fail(err, qel::pki::errIpcSend);
  }
  if (!openPipes()) {
    // A bound of 0 waits for nothing: a dispatcher still running is killed at once.
    endDispatcher(0);  // it would wait for a service that never calls
    return fail(err, qel::pki::errIpcSend);
  }
  // Set before the forward, so StopThreads sends end of use even when the dispatcher refuses the
  // Init.
  dispatcherCalled_ = true;
  Mif answer;
  // Init's result, *err and error text are those of the dispatcher's answer to ipcInit.
  return forward(request, answer, err);
}

bool IpcInterface::openPipes() {
  // Both pipes accept only the dispatcher's pid and the user's uid; without a dispatcher session
  // the pid is the service's own.
  const pid_t peer = dispatcherPid_;
  serverPipe_.setPeerUid(userUid_);
  serverPipe_.setPeerPid(peer);
  clientPipe_.setPeerUid(userUid_);
  clientPipe_.setPeerPid(peer);
  // Instance names are built from direction, uid and peer pid.
  clientPipe_.Init(ipcPipeInstance(ipcPipeToUser, userUid_, peer));
  // The server pipe is made with serviceSddl; when that fails no receive thread is started.
  if (!serverPipe_.InitWithSddl(ipcPipeInstance(ipcPipeToService, userUid_, peer), serviceSddl)) {
    Log(LogLevel::error, "IPC: the pipe of the ipc dispatcher process %d cannot be made", static_cast<int>(peer));
    return false;
  }
  // Started only after both pipes are set up, so a joinable receiveThread_ marks a completed
  // openPipes.
  receiveThread_ = std::thread([this] { ipcReceiveThread(); });
  return true;
}

void IpcInterface::ipcReceiveThread() {
  Log(LogLevel::detail, "IPC: ipcReceiveThread started");
  // Blocks until serverPipe_.Cancel in StopThreads.
  serverPipe_.MasterLoop();
  Log(LogLevel::detail, "IPC: ipcReceiveThread ended");
}

int IpcInterface::StartDispatcher(int sessionId) { return StartStopDispatcher(sessionId, true); }

int IpcInterface::StopDispatcher() { return StartStopDispatcher(0, false); }

// 0 while no child is held.
std::uint32_t IpcInterface::dispatcherPid() const { return dispatcher_ ? dispatcher_->pid() : 0; }

int IpcInterface::StartStopDispatcher(int sessionId, bool start) {
  Log(LogLevel::error, start ? "IPC: starting ipc dispatcher process" : "IPC: stopping ipc dispatcher process");
  if (!start) {
    // Waits up to stopTimeoutMs_ before killing, then stops stale dispatchers of the user.
    endDispatcher(stopTimeoutMs_);
    stopStaleDispatchers();
    return 1;
  }
  // noDispatcherSession starts no process; the pipes then point at the service's own pid.
  if (sessionId == noDispatcherSession) {
    dispatcherPid_ = ::getpid();
    return 1;
  }
  return LaunchInUserSession(sessionId);
}

void IpcInterface::endDispatcher(int boundMs) {
  if (dispatcher_ && dispatcher_->isRunning()) {
    // The end of use lets it end by itself; one that does not is killed.
    const std::uint32_t pid = dispatcher_->pid();
    // Bounded wait first; after a kill the wait has no bound, so the child is reaped before the
    // reset.
    qel::proc::ChildResult result = dispatcher_->wait(true, static_cast<std::uint64_t>(boundMs));
    if (!result.finished) {
      Log(LogLevel::error, "IPC: the ipc dispatcher process %u did not end within %d ms, killing it", pid, boundMs);
      qel::proc::kill(pid);
      result = dispatcher_->wait();
    }
    Log(LogLevel::detail, "IPC: ipc dispatcher process %u ended with code %u", pid, result.exitCode);
  }
  // Reset in every case, so dispatcherPid() then returns 0.
  dispatcher_.reset();
}

std::string IpcInterface::dispatcherProgram() {
  std::string program;
  try {
    program = qel::PathInfo::lookup("LibDir", dispatcherFile);
  } catch (const std::exception& e) {
    Log(LogLevel::error, "IPC: no ipc dispatcher program: %s", e.what());
    return {};
  }
  // An empty or relative path counts as no program, and the caller gets an empty string.
  if (program.empty() || program.front() != '/') {
    Log(LogLevel::error, "IPC: the ipc dispatcher program %s is no absolute path", program.c_str());
    return {};
  }
  return program;
}

void IpcInterface::stopStaleDispatchers() {
  // Nothing to look for before findSessionUser has succeeded once.
  if (!userKnown_) {
    return;
  }
  const std::string program = dispatcherProgram();
  if (program.empty()) {
    return;
  }
  // Given the user's pipe directory, uid and program path; its log lines go to WriteLog at error
  // level, and stop is bounded by staleStopBound.
  IpcStaleDispatchers stale(qel::IpcPipe::defaultDirectory() + '/' + std::to_string(userUid_), userUid_, program,
                            [this](const std::string& line) { WriteLog(LogLevel::error, line.c_str()); });
  stale.stop(staleStopBound);
}

bool IpcInterface::findSessionUser(int sessionId) {
  const uid_t self = ::geteuid();
  uid_t uid = self;
  // Session ids -1, 0 and noDispatcherSession keep the service's own effective user; every other
  // id is resolved through the session's user token.
  if (sessionId == -1 || sessionId == 0 || sessionId == noDispatcherSession) {
    if (sessionId != noDispatcherSession) {
      Log(LogLevel::detail, "IPC: wtsSessionId==%d --> not using a user token", sessionId);
    }
  } else {
    Log(LogLevel::detail, "IPC: getting user token from sessionid=%d", sessionId);
    qel::WinErrorCode error = 0;
    const auto token = qel::GetSessionUserToken(static_cast<std::uint32_t>(sessionId), &error, resolver_);
    // An error or a null token both fail, leaving the user fields as they were.
    if (error != 0) {
      Log(LogLevel::error, "IPC: failed to retrieve token from sessionid=%d, error=%u", sessionId, error);
      return false;
    }
    if (!token) {
      Log(LogLevel::error, "IPC: got NULL user token from session id, might be a logon session");
      return false;
    }
    Log(LogLevel::detail, "IPC: getting user token from session id succeeded");
    uid = token->uid;
  }
  // The account must exist even for the service's own user.
  const std::optional<qel::UserAccount> account = qel::findUserAccount(uid);
  if (!account) {
    Log(LogLevel::error, "IPC: user %u is not known", static_cast<unsigned>(uid));
    return false;
  }
  // The user fields change only when every step succeeded.
  userKnown_ = true;
  userUid_ = uid;
  userGid_ = account->gid;
  userName_ = account->name;
  // A home that does not start with '/', empty included, becomes "/".
  userHome_ = account->home.starts_with('/') ? account->home : "/";
  return true;
}

namespace {

// The directory with that mode, made when it is missing (the umask does not narrow it); false
// with errno when it cannot be made.
bool makeDirectory(const std::string& path, mode_t mode) {
  // An existing path counts as success without its mode or type being checked.
  if (::mkdir(path.c_str(), mode) == 0) {
    return ::chmod(path.c_str(), mode) == 0;
  }
  return errno == EEXIST;
}

}  // namespace

bool IpcInterface::prepareUserDirectory() {
  const std::string base = qel::IpcPipe::defaultDirectory();
  const std::string directory = base + '/' + std::to_string(userUid_);
  if (!makeDirectory(base, 0755)) {
    Log(LogLevel::error, "IPC: cannot make the ipc directory %s: %s", base.c_str(), std::strerror(errno));
    return false;
  }
  // Made with 0700; the check below refuses group or other bits however the directory came about.
  const bool made = ::mkdir(directory.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    Log(LogLevel::error, "IPC: cannot make %s: %s", directory.c_str(), std::strerror(errno));
    return false;
  }
  // Given to the user only when newly made and the user is not the service's own; an existing
  // directory must already belong to the user to pass the check below.
  if (made && userUid_ != ::geteuid() && ::chown(directory.c_str(), userUid_, userGid_) != 0) {
    Log(LogLevel::error, "IPC: cannot give %s to user %u: %s", directory.c_str(), static_cast<unsigned>(userUid_),
        std::strerror(errno));
    return false;
  }
  // lstat makes a symbolic link at that path fail S_ISDIR; mode 0750 fails, because group bits are
  // set.
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != userUid_ ||
      (status.st_mode & 077) != 0) {
    Log(LogLevel::error, "IPC: %s is not a directory of user %u alone", directory.c_str(),
        static_cast<unsigned>(userUid_));
    return false;
  }
  return true;
}

// Returns 1 and sets dispatcher_ and dispatcherPid_ only when the child started.
int IpcInterface::LaunchInUserSession(int sessionId) {
  const std::string program = dispatcherProgram();
  if (program.empty()) {
    return 0;
  }
  try {
    auto child = std::make_unique<qel::proc::Child>();
    // The child gets the entry name, the service's effective uid and its pid.
    child->setArguments({program, ipcStartEntry, std::to_string(::geteuid()), std::to_string(::getpid())}, true);
    // A clean environment: the user's, and the settings that say where the service's IPC
    // directory, certificate stores and keys lie.
    child->setEnvironment({"HOME=" + userHome_, "USER=" + userName_, "LOGNAME=" + userName_, "PATH=/usr/bin:/bin",
                           "XDG_RUNTIME_DIR=/run/user/" + std::to_string(userUid_),
                           "QEL_IPC_DIR=" + qel::IpcPipe::defaultDirectory(),
                           "QEL_CERT_STORE_ROOT=" + qel::wincrypt::certificateStoreRoot(),
                           "QEL_KEY_STORAGE_ROOT=" + qel::wincrypt::keyStorageRoot()});
    child->setWorkingDirectory("/");
    child->emptyStdin();
    child->silenceStdout();  // its failures go to the service's standard error
    // The child changes to the user only when that user differs from the service's own.
    if (userUid_ != ::geteuid()) {
      child->setUser(userUid_, userGid_, userName_);
    }
    // The child is sent ipcParentDeathSignal when the service dies.
    child->setParentDeathSignal(ipcParentDeathSignal);
    child->start();
    Log(LogLevel::detail, "IPC: ipc dispatcher process %u started in session %d", child->pid(), sessionId);
    // The pid is read before the child moves into dispatcher_.
    dispatcherPid_ = static_cast<pid_t>(child->pid());
    dispatcher_ = std::move(child);
  } catch (const qel::OsError& e) {
    // OsError's code is logged in hex.
    Log(LogLevel::error, "IPC: CreateProcessAsUser failed with error 0x%x", e.code());
    return 0;
  } catch (const std::exception& e) {
    Log(LogLevel::error, "IPC: CreateProcessAsUser failed: %s", e.what());
    return 0;
  }
  return 1;
}

// ---- Calls from the dispatcher

bool IpcInterface::handleCall(int function, const Mif& request, Mif& /*answer*/, int* result) {
  // Only ipcLog and ipcState are handled; any other number makes dataRcvd refuse with
  // errIpcUnknownFunction. Neither adds output items, and dataRcvd appends RESULT.
  switch (function) {
    case ipcLog:
      OnLogCall(request);
      break;
    case ipcState:
      OnStateCall(request);
      break;
    default:
      return false;
  }
  *result = 1;
  return true;
}

void IpcInterface::OnLogCall(const Mif& request) {
  // A missing LOG_LEVEL or LOG_TEXT throws MifError, and dataRcvd refuses with
  // errIpcCallParameter.
  const int level = request.GetInt(PKIIPC_DATA::LOG_LEVEL);
  const std::string text = request.GetStr(PKIIPC_DATA::LOG_TEXT);
  // The peer's text is data: never a format, and one line.
  WriteLog(static_cast<unsigned>(level), qel::escapeControlCharacters(text).c_str());
}

void IpcInterface::OnStateCall(const Mif& request) {
  const int state = request.GetInt(PKIIPC_DATA::CARD_STATE);
  // Presence and readiness both take the reported state; with no callback set only these fields
  // change.
  cardPresent_ = state;
  cardReady_ = state;
  if (const QelPkiStateCallback callback = stateCallback_.load()) {
    callback(session_, state);
  }
}

void IpcInterface::writeBridgeLog(unsigned level, const std::string& text) { WriteLog(level, text.c_str()); }

// Reports the last state the dispatcher sent, without asking it.
void IpcInterface::CheckState() {
  Log(LogLevel::step, "IPC: CheckState");
  if (const QelPkiStateCallback callback = stateCallback_.load()) {
    callback(session_, cardPresent_);
  }
}

// ---- The forwarded operations

int IpcInterface::forward(const Mif* request, Mif& answer, int* err) {
  // A null request, from an item that did not fit, fails with errBadParameter and nothing is sent.
  if (request == nullptr) {
    return fail(err, qel::pki::errBadParameter);
  }
  const CallOutcome outcome = call(*request, &answer);
  if (outcome.hasCode) {
    setErr(err, outcome.code);
  }
  if (outcome.success) {
    return 1;
  }
  // The dispatcher's own text wins; otherwise the code's message, and with no code at all the code
  // is 0, which gives ipcCallFailed.
  if (!outcome.text.empty()) {
    // The dispatcher's session's own message, taken as text, on one line.
    SetForeignErrorText(qel::escapeControlCharacters(outcome.text).c_str());
  } else {
    setErrorText(outcome.code);
  }
  return 0;
}

int IpcInterface::forwardOutput(const Mif* request, std::uint16_t oid, const char* itemName, void* buffer,
                                int* length, int* err) {
  Mif answer;
  // A failed call leaves *length 0.
  if (forward(request, answer, err) == 0) {
    noOutput(length);
    return 0;
  }
  // A success without the output item, or with more than the room, sets the errIpcReceive text and
  // throws MifError; copyOutput has already set *length to 0.
  if (!copyOutput(answer, oid, buffer, length)) {
    setErrorText(qel::pki::errIpcReceive);
    throw MifError(std::string("GetBin: Missing PKIIPC_DATA::") + itemName, oid);
  }
  return 1;
}

int IpcInterface::GetInfo(int type, int index, void* buffer, int* length) {
  Log(LogLevel::step, "IPC: GetInfo");
  Request call(ipcGetInfo);
  // RESULT_ROOM holds the caller's room, 0 when length is null.
  call.integer(PKIIPC_DATA::TYPE, type).integer(PKIIPC_DATA::CERT_NR, index).room(PKIIPC_DATA::RESULT_ROOM, length);
  // err is null, so codes do not reach the caller here.
  return forwardOutput(call.finished(), PKIIPC_DATA::RESULT_DATA, "RESULT_DATA", buffer, length, nullptr);
}

int IpcInterface::IsCardInserted(int* inserted, char* name) {
  Log(LogLevel::step, "IPC: IsCardInserted");
  Request call(ipcIsCardInserted);
  Mif answer;
  // A CARD_PRESENT other than 1 counts as not inserted; both items must be present or MifError is
  // rethrown.
  if (forward(call.finished(), answer, nullptr) == 0) {
    return 0;
  }
  try {
    if (inserted != nullptr) {
      *inserted = answer.GetInt(PKIIPC_DATA::CARD_PRESENT) == 1 ? 1 : 0;
    }
    if (name != nullptr) {
      // A 70-character name keeps its first 63 characters, then the NUL.
      const std::string reader = answer.GetStr(PKIIPC_DATA::READER_NAME);
      const std::size_t size = std::min(reader.size(), readerNameRoom - 1);
      std::memcpy(name, reader.data(), size);
      name[size] = '\0';
    }
  } catch (const MifError&) {
    // The error text is set before the MifError goes on to the caller.
    setErrorText(qel::pki::errIpcReceive);
    throw;
  }
  return 1;
}

int IpcInterface::Logout(int certNr, int* err) {
  Log(LogLevel::step, "IPC: Logout");
  Request call(ipcLogout);
  call.integer(PKIIPC_DATA::CERT_NR, certNr);
  Mif answer;
  return forward(call.finished(), answer, err);
}

int IpcInterface::CheckPin(int certNr, const char* pin, int* err) {
  Log(LogLevel::step, "IPC: CheckPin");
  Request call(ipcCheckPin);
  // A null pin leaves the request incomplete, so forward fails with errBadParameter.
  call.integer(PKIIPC_DATA::CERT_NR, certNr).text(PKIIPC_DATA::PIN_DATA, pin);
  Mif answer;
  return forward(call.finished(), answer, err);
}

int IpcInterface::IsEnterPin(int certNr, int* out) {
  Log(LogLevel::step, "IPC: IsEnterPin");
  // *out is 0 first, so a failed call leaves it 0.
  if (out != nullptr) {
    *out = 0;
  }
  Request call(ipcIsEnterPin);
  call.integer(PKIIPC_DATA::CERT_NR, certNr);
  Mif answer;
  if (forward(call.finished(), answer, nullptr) == 0) {
    return 0;
  }
  try {
    const int value = answer.GetInt(PKIIPC_DATA::ENTER_PIN);
    if (out != nullptr) {
      *out = value;
    }
  } catch (const MifError&) {
    setErrorText(qel::pki::errIpcReceive);
    throw;
  }
  return 1;
}

int IpcInterface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  Log(LogLevel::step, "IPC: GetCert");
  Request call(ipcGetCert);
  call.integer(PKIIPC_DATA::CERT_NR, certNr).room(PKIIPC_DATA::CERT_ROOM, length);
  return forwardOutput(call.finished(), PKIIPC_DATA::CERT_DATA, "CERT_DATA", buffer, length, nullptr);
}

int IpcInterface::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  Log(LogLevel::step, "IPC: GetIssuerCert");
  Request call(ipcGetIssuerCert);
  // Null cert data with a nonzero length leaves the request incomplete.
  call.bytes(PKIIPC_DATA::CERT_DATA, cert, certLength).room(PKIIPC_DATA::ISSUER_ROOM, length);
  return forwardOutput(call.finished(), PKIIPC_DATA::ISSUERCERT_DATA, "ISSUERCERT_DATA", buffer, length, nullptr);
}

int IpcInterface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                    int* outLength, int* err) {
  Log(LogLevel::step, "IPC: RsaPrivatEncrypt");
  Request call(ipcRsaPrivateEncrypt);
  call.integer(PKIIPC_DATA::CERT_NR, certNr)
      .bytes(PKIIPC_DATA::HASH_DATA, in, inLength)
      .room(PKIIPC_DATA::SIGNATURE_ROOM, outLength);
  return forwardOutput(call.finished(), PKIIPC_DATA::SIGNATURE_DATA, "SIGNATURE_DATA", out, outLength, err);
}

namespace {

// RsaPrivateDecrypt and SignHash: the input goes as SIGNATURE_DATA with the padding
// parameters when there are some; the output comes as HASH_DATA.
Request keyOperation(IpcFunction function, int certNr, const std::uint8_t* in, int inLength,
                     const PaddingParams* params, const int* outLength) {
  Request call(function);
  call.integer(PKIIPC_DATA::CERT_NR, certNr).bytes(PKIIPC_DATA::SIGNATURE_DATA, in, inLength);
  // The padding parameters are written into their own Mif and sent as the binary PADDING item.
  if (params != nullptr) {
    Mif block;
    params->WriteTo(block);
    call.bytes(PKIIPC_DATA::PADDING, block.Data(), static_cast<int>(block.Length()));
  }
  call.room(PKIIPC_DATA::HASH_ROOM, outLength);
  return call;
}

}  // namespace

int IpcInterface::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                                    std::uint8_t* out, int* outLength, int* err) {
  Log(LogLevel::step, "IPC: RsaPrivatDecrypt");
  Request call = keyOperation(ipcRsaPrivateDecrypt, certNr, in, inLength, params, outLength);
  // The decrypted output comes back as HASH_DATA.
  return forwardOutput(call.finished(), PKIIPC_DATA::HASH_DATA, "HASH_DATA", out, outLength, err);
}

int IpcInterface::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                           std::uint8_t* signature, int* signatureLength, int* err) {
  Log(LogLevel::step, "IPC: SignHash");
  Request call = keyOperation(ipcSignHash, certNr, hash, hashLength, params, signatureLength);
  // The signature also comes back as HASH_DATA.
  return forwardOutput(call.finished(), PKIIPC_DATA::HASH_DATA, "HASH_DATA", signature, signatureLength, err);
}

int IpcInterface::GetAvailableEntries(int type, const void* config, int configLength, void* out, int* outLength) {
  Log(LogLevel::step, "IPC: GetAvailableEntries");
  // A null config is sent as an empty item whatever configLength says.
  Request call(ipcGetAvailableEntries);
  call.integer(PKIIPC_DATA::TYPE, type)
      .bytes(PKIIPC_DATA::CONFIG, config, config != nullptr ? configLength : 0)
      .room(PKIIPC_DATA::RESULT_ROOM, outLength);
  return forwardOutput(call.finished(), PKIIPC_DATA::RESULT_DATA, "RESULT_DATA", out, outLength, nullptr);
}

int IpcInterface::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  Log(LogLevel::step, "IPC: GetData");
  Request call(ipcGetData);
  call.integer(PKIIPC_DATA::TYPE, type).integer(PKIIPC_DATA::CERT_NR, index).room(PKIIPC_DATA::RESULT_ROOM, length);
  return forwardOutput(call.finished(), PKIIPC_DATA::RESULT_DATA, "RESULT_DATA", buffer, length, err);
}

int IpcInterface::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  Log(LogLevel::step, "IPC: UpdateData");
  Request call(ipcUpdateData);
  // No output item is read; the result is the dispatcher's RESULT alone.
  call.integer(PKIIPC_DATA::TYPE, type).integer(PKIIPC_DATA::CERT_NR, index).bytes(PKIIPC_DATA::UPDATE_DATA, data,
                                                                                    length);
  Mif answer;
  return forward(call.finished(), answer, err);
}
