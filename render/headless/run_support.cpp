/*
 * Reports an error code as one diag line and hands back a fixed status.
 */
#include "render/headless/run_support.hpp"

#include "src/support/diag.hpp"

int reportHarnessError(Error error, std::string_view what) {
    diag::Line line;
    line.text("pathtracer-render: error: ").text(errorName(error)).text(": ").text(what);
    diag::writeLine(line);
    return 1;
}
