/*
 * Prints a child result as "finished", "killed" and, for a normal end, "code" lines.
 */
#include "pal/ChildResult.h"

namespace qel::proc {

std::ostream& operator<<(std::ostream& out, const ChildResult& result) {
  out << "finished: " << (result.finished ? 1 : 0) << "\nkilled: " << (result.killed ? 1 : 0);
  if (result.finished && !result.killed) {
    out << "\ncode: " << result.exitCode;
  }
  return out;
}

}  // namespace qel::proc
