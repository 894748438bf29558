/*
 * Runs one session operation with fixed inputs and collects what it leaves behind, for the failure
 * tables to check. Each public function wraps its operation in a lambda that maps the err and
 * length pointers onto the operation's own parameter order. report prepares those outputs, runs
 * the call and reads the error text afterwards. expectReportedFailure then judges the result.
 */
#include "support/FailureReport.h"

#include <gtest/gtest.h>

#include "pki/QelPkiSession.h"

namespace qel::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs call (given err and length outputs, or null where withErr / capacity say there are
// none) on a session whose error text was emptied first: an old text would pass for this
// operation's. An output buffer is filled with a mark, so that nothing is taken for an answer.
template <class Call>
FailureReport report(QelPkiSession& session, bool withErr, int capacity, Call call) {
  // err and length stay none unless the operation has such an output, which tells the checks which
  // outputs exist.
  FailureReport report;
  session.SetErrorText(0, "", nullptr);
  if (withErr) {
    report.err = 0;
  }
  // At least one byte, so data() points at a real buffer even for a capacity of 0 or none (-1).
  Bytes out(static_cast<std::size_t>(capacity > 0 ? capacity : 1), 0xEE);
  // The operation reads length as the buffer size and may overwrite it with what it wrote.
  if (capacity != FailureReport::none) {
    report.length = capacity;
  }
  // A pointer is null exactly where the field keeps none.
  report.result = call(withErr ? &report.err : nullptr, capacity != FailureReport::none ? &report.length : nullptr,
                       out.data());
  report.text = session.GetErrorText();
  return report;
}

// The hash or input given to the operation: length bytes, all 0x5A.
Bytes input(int length) { return Bytes(static_cast<std::size_t>(length), 0x5A); }

}  // namespace

// CheckPin has an err output but no buffer, so length stays none and its check is skipped.
FailureReport checkPinReport(QelPkiSession& session, int certNr, const char* pin) {
  return report(session, true, FailureReport::none,
                [&](int* err, int*, std::uint8_t*) { return session.CheckPin(certNr, pin, err); });
}

// GetCert has no err output, so err stays none and the err checks are skipped.
FailureReport getCertReport(QelPkiSession& session, int certNr, int capacity) {
  return report(session, false, capacity,
                [&](int*, int* length, std::uint8_t* out) { return session.GetCert(certNr, out, length); });
}

FailureReport signHashReport(QelPkiSession& session, int certNr, int hashLength, const PaddingParams* params,
                             int capacity) {
  const Bytes hash = input(hashLength);
  return report(session, true, capacity, [&](int* err, int* length, std::uint8_t* out) {
    return session.SignHash(certNr, hash.data(), hashLength, params, out, length, err);
  });
}

FailureReport rsaPrivateEncryptReport(QelPkiSession& session, int certNr, int inLength, int capacity) {
  const Bytes in = input(inLength);
  return report(session, true, capacity, [&](int* err, int* length, std::uint8_t* out) {
    return session.RsaPrivateEncrypt(certNr, in.data(), inLength, out, length, err);
  });
}

FailureReport rsaPrivateDecryptReport(QelPkiSession& session, int certNr, int inLength, int capacity) {
  const Bytes in = input(inLength);
  return report(session, true, capacity, [&](int* err, int* length, std::uint8_t* out) {
    return session.RsaPrivateDecrypt(certNr, in.data(), inLength, nullptr, out, length, err);
  });
}

FailureReport getDataReport(QelPkiSession& session, int type, int index, int capacity) {
  return report(session, true, capacity, [&](int* err, int* length, std::uint8_t* out) {
    return session.GetData(type, index, out, length, err);
  });
}

FailureReport updateDataReport(QelPkiSession& session, int type, int index, const std::string& data) {
  return report(session, true, FailureReport::none, [&](int* err, int*, std::uint8_t*) {
    return session.UpdateData(type, index, reinterpret_cast<const std::uint8_t*>(data.data()),
                              static_cast<int>(data.size()), err);
  });
}

// EXPECT rather than ASSERT, so every mismatch is reported. Asking for a specific err when the
// operation has none fails, since none (-1) never equals a requested code. With err none and err
// 0, both err checks are skipped.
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

// SCOPED_TRACE names the row in each failure message. The rows run in table order against shared
// state.
void expectReportedFailures(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    expectReportedFailure(c.run(), c.err, c.text);
  }
}

}  // namespace qel::test
