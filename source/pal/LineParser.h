// Feeds a text file line by line to a callback.
#pragma once

#include <string>

namespace qel::aux {

class LineParser {
 public:
  class LineCallback {
   public:
    // The parser feeding this callback during parse(), else null.
    LineParser* parser = nullptr;

    // One line without its line end; false stops the reading.
    virtual bool handleLine(const std::string& line) = 0;
    virtual void begin() {}
    virtual void end() {}

   protected:
    ~LineCallback() = default;
  };

  // Calls begin(), handleLine() for each line (a CR before the LF is dropped; a last line
  // without line end is delivered, an empty one is not) and end(). Open failures raise
  // the FsError family; a read error raises FsError and skips end().
  void parse(const std::string& path, LineCallback& callback);
};

}  // namespace qel::aux
