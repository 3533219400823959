// Rows of a parameterised table that carry a `name` print as that name in
// GoogleTest's output ("where GetParam() = hang-up inside the reply"),
// instead of as a dump of their bytes.
//
// GoogleTest looks for PrintTo next to the row's type, so a test file brings
// this one in beside its rows with `using testsupport::PrintTo;`. A row type
// with a PrintTo of its own keeps it: a plain function beats this template.
#pragma once

#include <ostream>
#include <string_view>

namespace testsupport {

template <typename Case>
concept NamedCase = requires(const Case& c) {
    std::string_view(c.name);
};

template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace testsupport
