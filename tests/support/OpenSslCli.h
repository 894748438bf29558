// The `openssl` command line as an independent oracle for tests, and other programs that
// tests run as children (the programs under test).
//
// Runs the program with an argument vector (no shell), feeds it optional standard input
// and collects both output streams.
#pragma once

#include <string>
#include <vector>

namespace qel::test {

struct CliResult {
  int exitCode = -1;  // -1 when the program could not be run or died from a signal
  std::string out;
  std::string err;

  bool ok() const { return exitCode == 0; }
};

CliResult runOpenSsl(const std::vector<std::string>& args, const std::string& input = {});
// The same for any program: a path with a '/' is run as it is, a bare name is looked up
// on PATH.
CliResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = {});

// The value after the first '=' of the first output line that starts with prefix, without
// the line end; empty when there is none. For outputs such as "SHA1 Fingerprint=AB:CD"
// or "serial=01".
std::string cliField(const std::string& output, const std::string& prefix);

}  // namespace qel::test
