// The tool's inputs: RAP files opened with a message that says why one is
// refused.
#ifndef MIZOREL_TOOL_INPUT_H
#define MIZOREL_TOOL_INPUT_H

#include <string>

#include "RapFile.h"

namespace tool {

// Opens a RAP file with the library's reader, its diagnostics held back;
// throws Failure with the reason ("cannot open 'x.rap': No such file or
// directory", a head shown with its bytes escaped) when it is refused.
RapRecord openInput(const std::string &path);

// While one lives, the library's diagnostics (standard error) are dropped.
class QuietStandardError {
  public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError &) = delete;
    QuietStandardError &operator=(const QuietStandardError &) = delete;

  private:
    int saved_ = -1;
};

// Ends the line of a library diagnostic that has no line end of its own
// (the compressed-size refusal), so that the next message starts afresh.
void endDiagnosticLine(int resultCode);

}  // namespace tool

#endif
