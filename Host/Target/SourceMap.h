// Where a program's code is: which function and which source line each code address belongs to,
// from the program's debug information.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace refhost {

struct SourceLocation {
    std::string Function; // empty when no function's code holds the address
    std::string Path;     // the source file as the line table names it; empty when no line holds it
    uint32_t Line = 0;
    std::string File() const; // Path without its directories
};

struct SourceMap {
    struct Function {
        uint32_t Begin = 0, End = 0; // [Begin, End)
        std::string Name;
        uint32_t Unit = 0;
    };
    struct Row {
        uint32_t Addr = 0, Path = 0, Line = 0; // Path: index into Paths
        bool IsStmt = false;
    };
    // One contiguous run of a line table: rows by address, the last row's code ends at End.
    struct Sequence {
        uint32_t Begin = 0, End = 0;
        uint32_t Unit = 0;
        std::vector<Row> Rows;
    };
    std::vector<Function> Functions;
    std::vector<Sequence> Sequences;
    std::vector<std::string> Paths;

    // The function and line of the instruction at Addr (the Thumb bit ignored); nothing when
    // neither is known. Inlined code counts as the function it was inlined into; its line is the
    // line table's, which may lie in the inlined function's source.
    std::optional<SourceLocation> Find(uint32_t Addr) const;
};

} // namespace refhost
