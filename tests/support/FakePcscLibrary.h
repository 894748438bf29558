// The fake PC/SC library of the tests, opened by path; its control functions, and the path
// to give the PC/SC interface as qelpki.conf [PCSC] DLLName (the interface then loads the
// same library, so both see one state).
//
//   FakePcscLibrary pcsc;
//   pcsc.addReader("Reader A");
//   pcsc.insert("Reader A", card);    // a SimCard, or any CardEndpoint
//   ... "[PCSC]\nDLLName=" + pcsc.path() ...
#pragma once

#include <winscard.h>

#include <string>
#include <vector>

#include "support/FakeLibrary.h"
#include "support/fakes/CardEndpoint.h"

namespace qel::test {

class FakePcscLibrary {
 public:
  enum class Variant { complete, withoutStatusChange, withoutTransactions };

  // Opens the variant and resets its state (no readers, the service running).
  explicit FakePcscLibrary(Variant variant = Variant::complete);

  static std::string pathOf(Variant variant);
  const std::string& path() const { return library_.path(); }
  // qelpki.conf lines that make the PC/SC interface load this library.
  std::string conf() const { return "[PCSC]\nDLLName=" + path() + "\n"; }

  void addReader(const std::string& reader);
  // The card must outlive its insertion.
  void insert(const std::string& reader, CardEndpoint& card);
  void remove(const std::string& reader);
  void setHeldElsewhere(const std::string& reader, bool held);
  void stopService();
  void startService();
  // times < 0: every call.
  void forceResult(const std::string& function, LONG result, int times = 1);
  std::vector<std::string> calls() const;
  void clearCalls();

 private:
  FakeLibrary library_;
};

}  // namespace qel::test
