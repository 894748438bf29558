// The one process-wide object of the PKI library: the registries of token interfaces and
// chip-card drivers, the settings of qelpki.conf, the library log, the reader table shared
// by every process of the machine, the open sessions and the message catalogue of the
// error texts.
//
// QelPkiInit creates the manager and the last QelPkiExit deletes it; while it lives,
// QelPkiManager::Instance() finds it. The registries, the settings and the reader table are
// written during start-up and by RefreshReaders only; everything else may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pki/PkiLogLevels.h"
#include "pki/QelPkiCallbacks.h"
#include "util/OsSharedMemory.h"
#include "util/ProgramTextsManager.h"

class ChipCardOs;
class ProgramTexts;
class QelPkiInterface;
class QelPkiSession;

namespace qel {
class SharedLib;
}

// Makes a new, uninitialised token interface; the caller owns it.
using QelPkiInterfaceFactory = QelPkiInterface* (*)();
// Makes the driver of a card with this ATR, or null when the driver cannot be had; the
// caller owns it.
using ChipCardOsFactory = ChipCardOs* (*)(const std::uint8_t* atr, int atrLength);

struct QelPkiInterfaceRegistration {
  QelPkiInterfaceFactory factory = nullptr;
  std::string name;  // at most 99 characters
  int mediaType = 0;
  int id = 0;
  int mode = 0;  // QelPkiManager::modeDirect or modeReader
};

struct ChipCardOsRegistration {
  ChipCardOsFactory factory = nullptr;
  std::string name;  // at most 99 characters
  std::vector<std::uint8_t> atrPattern;
  int offset = 0;  // where the pattern lies inside the ATR
};

// The reader table, as it lies in the shared memory (host byte order). It lasts while a
// process uses it: the last manager to close it removes it, and one left by processes that
// ended without closing it is made afresh by the next manager (OsSharedMemory.h).
struct QelPkiReaderEntry {
  std::int32_t mediaType;
  std::int32_t interfaceId;
  char name[96];  // NUL-terminated when written by this library; other writers are not trusted
  std::int32_t extra;
};

struct QelPkiReaderTable {
  std::int32_t reserved;
  QelPkiReaderEntry entries[50];
  std::int32_t count;  // clamped to 0..50 when read
};

static_assert(sizeof(QelPkiReaderEntry) == 108 && sizeof(QelPkiReaderTable) == 5408,
              "the reader table is shared with other processes");

struct QelPkiManagerOptions {
  // Name of the shared memory of the reader table (tests use names of their own).
  std::string readerTableName = "QELPKI_SHM_READERS";
};

class QelPkiManager {
 public:
  // The levels of Log and WriteLog, by name.
  using LogLevel = qel::pki::LogLevel;

  // Check switches of qelpki.conf (GetFlags).
  static constexpr unsigned flagNoKeyUsageCheck = 0x1;
  static constexpr unsigned flagNoExtKeyUsageCheck = 0x2;
  static constexpr unsigned flagNoSchalenModel = 0x4;  // issuer validity at the issuing time
  static constexpr unsigned flagNoCrlDownload = 0x8;
  static constexpr unsigned flagNoChipCardReset = 0x10;
  static constexpr unsigned flagCrlInfo = 0x20;

  // Interface modes.
  static constexpr int modeDirect = 1;
  static constexpr int modeReader = 2;

  static constexpr int maxReaders = 50;
  static constexpr int readerNameSize = 96;  // GetReaderName's out holds this many characters
  static constexpr int pcScInterfaceId = 3;
  // Media type whose interface is never asked for readers (the IPC bridge).
  static constexpr int ipcMediaType = 10;
  // Catalogue section of the library's error texts; their key is 1.
  static constexpr int errorTextSection = 961;

  // Starts the crypto library and opens (or creates) the reader table. The new manager
  // becomes Instance().
  QelPkiManager();
  explicit QelPkiManager(const QelPkiManagerOptions& options);
  QelPkiManager(const QelPkiManager&) = delete;
  QelPkiManager& operator=(const QelPkiManager&) = delete;
  // Sessions still open must have been closed by their owners before.
  ~QelPkiManager();

  // The manager of the running library, or null.
  static QelPkiManager* Instance();

  // Finds qelpki.conf (the path that qel::PathInfo gives for "qelpki.conf", else the
  // system directory) and reads the log settings and check switches of the section (null:
  // "General"). A missing file keeps the defaults and sets the start-up error texts.
  void ReadConfig(const char* section);

  // Registrations go to the head of their registry, so the last registered is found first.
  void RegisterInterface(int id, QelPkiInterfaceFactory factory, const char* name, int mediaType, int mode);
  void RegisterCardOs(const char* name, ChipCardOsFactory factory, const std::uint8_t* atr, int atrLength,
                      int offset);
  // The registries in walk order (last registered first).
  const std::vector<ChipCardOsRegistration>& GetCardOsList() const { return cardOsTypes_; }
  const std::vector<QelPkiInterfaceRegistration>& GetInterfaceList() const { return interfaces_; }
  const QelPkiInterfaceRegistration* FindInterface(int id) const;

  // Asks every interface (but the IPC bridge) to add its readers to the reader table.
  void RefreshReaders();
  // Appends a reader unless one of the media type has that name (cut to 95 characters) or
  // the table is full.
  void AddReader(int mediaType, int interfaceId, const char* name, int extra);
  // The index-th reader of the interface, in table order, into out (readerNameSize
  // characters). 1 when there is one, else 0.
  int GetReaderName(int interfaceId, int index, char* out) const;
  int GetPcScReaderName(int index, char* out) const;
  // False when the table is a block of this process only.
  bool IsReaderTableShared() const { return readersShared_; }

  // Opens a session on the first interface of the media type: a direct one, or a reader
  // interface whose reader is called name. *err = 31 when there is none.
  QelPkiSession* OpenSession(int mediaType, const char* name, int p2, int p3, QelPkiStateCallback stateCallback,
                             int* err);
  void RemoveSession(QelPkiSession* session);
  // 1 when another open session uses the module (IsSameModule).
  int IsModuleInUse(const QelPkiSession* except, const char* module);
  // Loads the library on the first call; later calls get the same one, whatever the path.
  // Null when it cannot be loaded.
  qel::SharedLib* LoadSharedLibrary(const char* path);

  const char* GetConfigPath() const { return configPath_.c_str(); }
  unsigned GetFlags() const { return flags_; }
  unsigned GetLogLevel() const { return logLevel_; }

  // Formats into at most 254 characters.
  void Log(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // A log line of at most maxLength characters.
  static std::string FormatLogLine(std::size_t maxLength, const char* format, va_list args)
      __attribute__((format(printf, 2, 0)));
  // To the log file (up to LogLevel) and to the log callback (up to its level).
  void WriteLog(unsigned level, const char* text);
  // A null callback keeps the stored one; the level is always stored.
  void SetLogCallback(QelPkiLogCallback callback, unsigned level);

  void SetLanguage(int language);
  int GetLanguage() const { return language_; }
  void SetTextFilePrefix(const char* prefix);
  void SetTextDirectory(const char* directory);
  // The library catalogue (section 961, key 1), loaded on first use; null while no
  // catalogue file can be read (the next call tries again).
  ProgramTexts* GetProgramTexts();
  // The format of error text number: the catalogue's text when it takes the same
  // arguments as defaultFormat, else defaultFormat.
  std::string GetErrorFormat(int number, const char* defaultFormat);

  void SetStaticError(const char* english, const char* german);
  // German when language is 1, else English.
  const char* GetStaticErrorText(int language) const;

 private:
  void OpenReaderTable(const std::string& name);
  int ReaderCount() const;
  QelPkiSession* StartSession(const QelPkiInterfaceRegistration& registration, const char* name, int p2, int p3,
                              QelPkiStateCallback stateCallback, int* err);

  std::vector<QelPkiInterfaceRegistration> interfaces_;
  std::vector<ChipCardOsRegistration> cardOsTypes_;
  QelPkiReaderTable* readers_ = nullptr;
  OsSharedMemory readerMemory_;
  bool readersShared_ = false;
  std::unique_ptr<QelPkiReaderTable> ownReaders_;
  std::string configPath_;
  std::atomic<QelPkiLogCallback> logCallback_{nullptr};
  std::atomic<unsigned> callbackLevel_{0};
  std::string logFile_;
  unsigned logLevel_ = 0;
  unsigned flags_ = 0;
  std::atomic<int> language_{0};
  ProgramTextsManager textsManager_;
  std::unique_ptr<ProgramTexts> texts_;
  std::mutex textsMutex_;
  std::vector<QelPkiSession*> sessions_;
  std::mutex sessionsMutex_;
  std::unique_ptr<qel::SharedLib> library_;
  std::mutex libraryMutex_;
  char staticErrorEnglish_[80] = {};
  char staticErrorGerman_[80] = {};
};
