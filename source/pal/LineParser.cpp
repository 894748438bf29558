/*
 * Reads a file line by line into a callback. The callback's parser pointer is bound for the whole
 * run.
 */
#include "pal/LineParser.h"

#include "pal/CStream.h"
#include "pal/File.h"
#include "pal/FsError.h"

namespace qel::aux {
namespace {

// Clears callback.parser however parse() ends.
struct ParserBinding {
  LineParser::LineCallback& callback;
  // The parser pointer is set on construction and cleared in the destructor, so a throw from a
  // callback also clears it.
  ParserBinding(LineParser::LineCallback& cb, LineParser* parser) : callback(cb) { callback.parser = parser; }
  ~ParserBinding() { callback.parser = nullptr; }
};

}  // namespace

void LineParser::parse(const std::string& path, LineCallback& callback) {
  fs::File file(path, fs::OpenMode::read);
  fs::CStream stream(file, 1);
  if (!stream) {
    raiseFsErrno(path);
  }
  // The binding is made only after the open succeeded, so a failed open never sets the parser.
  const ParserBinding binding(callback, this);
  callback.begin();
  for (std::string line; stream.readLine(line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // A false return breaks the loop, but end() is still called.
    if (!callback.handleLine(line)) {
      break;
    }
  }
  // The failure check runs after the loop. A read error raises here, skipping end(), and the
  // binding still clears the parser.
  if (stream.failed()) {
    raiseFsErrno(path);
  }
  callback.end();
}

}  // namespace qel::aux
