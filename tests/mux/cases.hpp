#pragma once

// What the joiner's table-driven tests share: the rows of the readers'
// failure tables and the naming of parameterised instances.

#include "mux/boxes.hpp"

#include <ostream>
#include <string>

namespace twk::mux::test {

// A file that a reader must refuse, with the text it must give.
struct FailureCase {
    const char* name;
    Bytes file;
    std::string error;
};

inline void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Names each instance of a parameterised table after its row's `name`.
struct CaseName {
    template <typename Info> std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

} // namespace twk::mux::test
