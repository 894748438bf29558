// What a failing session operation leaves its caller, and the check that it told why: the
// result 0, an err code (where the operation has an err output), an error text and an output
// length of 0 (where the operation has one). The tables of failing operations of every
// token interface use these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class PaddingParams;
class QelPkiSession;

namespace qel::test {

struct FailureReport {
  static constexpr int none = -1;  // the operation has no such output

  int result = 0;
  int err = none;
  int length = none;
  std::string text;
};

// The common operations, with a buffer of capacity bytes (its length set to capacity first)
// and err set to 0 before the call; the session's error text is emptied first.
FailureReport checkPinReport(QelPkiSession& session, int certNr, const char* pin);
FailureReport getCertReport(QelPkiSession& session, int certNr, int capacity = 4096);
FailureReport signHashReport(QelPkiSession& session, int certNr, int hashLength = 32,
                             const PaddingParams* params = nullptr, int capacity = 1024);
FailureReport rsaPrivateEncryptReport(QelPkiSession& session, int certNr, int inLength = 20, int capacity = 512);
FailureReport rsaPrivateDecryptReport(QelPkiSession& session, int certNr, int inLength = 128, int capacity = 1024);
FailureReport getDataReport(QelPkiSession& session, int type, int index, int capacity = 4096);
FailureReport updateDataReport(QelPkiSession& session, int type, int index, const std::string& data);

// EXPECTs that report is a failure that says why: with err (0: any but 0) and text (null: any
// but empty).
void expectReportedFailure(const FailureReport& report, int err = 0, const char* text = nullptr);

// One row of a table of failing operations, run in order (a row may change what the next
// ones find).
struct FailureCase {
  const char* what;
  std::function<FailureReport()> run;
  int err = 0;                 // 0: any but 0
  const char* text = nullptr;  // null: any but empty
};
void expectReportedFailures(const std::vector<FailureCase>& cases);

}  // namespace qel::test
