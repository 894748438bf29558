// The levels of the PKI library's log lines, named once. A line reaches the log file when
// its level is at most the LogLevel of qelpki.conf (and LogLevel is not 0), and a log
// callback when it is at most the callback's level: a higher level is more detail. The
// numbers are what operators set as LogLevel, so each keeps its value.
//
// The library, its interfaces and drivers pass these to Log and WriteLog; a level that
// comes from outside (a provider library, the IPC peer) is passed on as it is. The token
// interface base has LogLevel as a member name, so every interface writes LogLevel::step
// without a using-declaration.
#pragma once

namespace qel::pki {

struct LogLevel {
  // Lines that pass every threshold once a log is written at all: the texts of a foreign
  // library's failure (OpenSSL's error queue).
  static constexpr unsigned always = 0;
  // Failures, and the few events an operator always wants: an interface opened, the card's
  // driver found, a reader missing.
  static constexpr unsigned error = 1;
  // Failures of one exchange with a card terminal, and notable findings of loading a token
  // (which key goes with which certificate).
  static constexpr unsigned notice = 2;
  // The operations of a token interface and their results, and the steps of starting it
  // (library loaded, module initialised, reader added).
  static constexpr unsigned operation = 3;
  // What a token, its library or the reader says about itself: versions, token flags, card
  // inserted or removed (or not connectable), the file a token is loaded from.
  static constexpr unsigned tokenInfo = 4;
  // The token's objects one by one (certificates and keys found), its answers on PIN
  // handling, and the inner results of a token library's key operation.
  static constexpr unsigned tokenDetail = 5;
  // The steps of an operation: entering a card driver's or an interface's operation and its
  // result, a driver created or freed.
  static constexpr unsigned step = 6;
  // Smaller steps inside a step: card files written, the status thread started and ended.
  static constexpr unsigned subStep = 8;
  // Details: the ATR, matching certificates against a selection, registrations, the IPC
  // bridge's calls.
  static constexpr unsigned detail = 9;
  // The state polling of the reader interfaces (a summary every so many turns).
  static constexpr unsigned polling = 10;
  // Connecting to and disconnecting from a card, loading and closing the reader library.
  static constexpr unsigned connection = 11;
  // Every command to a card and its answer, and other lines written on every turn of a loop.
  static constexpr unsigned traffic = 99;
  // The search for readers that interfaces run when the reader table is refreshed.
  static constexpr unsigned readerScan = 100;
  // Interfaces constructed and destroyed.
  static constexpr unsigned lifecycle = 101;
};

}  // namespace qel::pki
