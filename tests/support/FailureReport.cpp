#include "support/FailureReport.h"

#include <gtest/gtest.h>

#include <vector>

#include "pki/QelPkiSession.h"

namespace qel::test {

namespace {

// The output buffer of a report: filled with a mark, so that nothing is taken for an answer.
std::vector<std::uint8_t> outputBuffer(int capacity) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(capacity > 0 ? capacity : 1), 0xEE);
}

// An error text left from before would pass for this operation's.
void forgetErrorText(QelPkiSession& session) { session.SetErrorText(0, "", nullptr); }

}  // namespace

FailureReport checkPinReport(QelPkiSession& session, int certNr, const char* pin) {
  FailureReport report;
  forgetErrorText(session);
  report.err = 0;
  report.result = session.CheckPin(certNr, pin, &report.err);
  report.text = session.GetErrorText();
  return report;
}

FailureReport getCertReport(QelPkiSession& session, int certNr, int capacity) {
  std::vector<std::uint8_t> buffer = outputBuffer(capacity);
  FailureReport report;
  forgetErrorText(session);
  report.length = capacity;
  report.result = session.GetCert(certNr, buffer.data(), &report.length);
  report.text = session.GetErrorText();
  return report;
}

FailureReport signHashReport(QelPkiSession& session, int certNr, int hashLength, const PaddingParams* params,
                             int capacity) {
  const std::vector<std::uint8_t> hash(static_cast<std::size_t>(hashLength), 0x5A);
  std::vector<std::uint8_t> signature = outputBuffer(capacity);
  FailureReport report;
  forgetErrorText(session);
  report.err = 0;
  report.length = capacity;
  report.result =
      session.SignHash(certNr, hash.data(), hashLength, params, signature.data(), &report.length, &report.err);
  report.text = session.GetErrorText();
  return report;
}

FailureReport rsaPrivateEncryptReport(QelPkiSession& session, int certNr, int inLength, int capacity) {
  const std::vector<std::uint8_t> in(static_cast<std::size_t>(inLength), 0x5A);
  std::vector<std::uint8_t> out = outputBuffer(capacity);
  FailureReport report;
  forgetErrorText(session);
  report.err = 0;
  report.length = capacity;
  report.result = session.RsaPrivateEncrypt(certNr, in.data(), inLength, out.data(), &report.length, &report.err);
  report.text = session.GetErrorText();
  return report;
}

FailureReport rsaPrivateDecryptReport(QelPkiSession& session, int certNr, int inLength, int capacity) {
  const std::vector<std::uint8_t> in(static_cast<std::size_t>(inLength), 0x5A);
  std::vector<std::uint8_t> out = outputBuffer(capacity);
  FailureReport report;
  forgetErrorText(session);
  report.err = 0;
  report.length = capacity;
  report.result =
      session.RsaPrivateDecrypt(certNr, in.data(), inLength, nullptr, out.data(), &report.length, &report.err);
  report.text = session.GetErrorText();
  return report;
}

FailureReport getDataReport(QelPkiSession& session, int type, int index, int capacity) {
  std::vector<std::uint8_t> buffer = outputBuffer(capacity);
  FailureReport report;
  forgetErrorText(session);
  report.err = 0;
  report.length = capacity;
  report.result = session.GetData(type, index, buffer.data(), &report.length, &report.err);
  report.text = session.GetErrorText();
  return report;
}

FailureReport updateDataReport(QelPkiSession& session, int type, int index, const std::string& data) {
  FailureReport report;
  forgetErrorText(session);
  report.err = 0;
  report.result = session.UpdateData(type, index, reinterpret_cast<const std::uint8_t*>(data.data()),
                                     static_cast<int>(data.size()), &report.err);
  report.text = session.GetErrorText();
  return report;
}

void expectReportedFailure(const FailureReport& report, int err, const char* text) {
  EXPECT_EQ(report.result, 0);
  if (report.err != FailureReport::none) {
    EXPECT_NE(report.err, 0);
  }
  if (err != 0) {
    EXPECT_EQ(report.err, err);
  }
  if (report.length != FailureReport::none) {
    EXPECT_EQ(report.length, 0);
  }
  EXPECT_NE(report.text, "");
  if (text != nullptr) {
    EXPECT_EQ(report.text, text);
  }
}

void expectReportedFailures(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    expectReportedFailure(c.run(), c.err, c.text);
  }
}

}  // namespace qel::test
