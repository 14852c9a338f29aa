// Reads the dynamic symbols and dynamic entries of an ELF64 shared object
// from the file itself.
#ifndef QUADFX_TESTS_ELF_READER_H
#define QUADFX_TESTS_ELF_READER_H

#include <string>
#include <vector>

namespace qtest {

struct ElfDynamic {
    std::string error;                // empty when the file was read; otherwise why not
    std::vector<std::string> exports;  // defined .dynsym symbols, global or weak, default or protected visibility
    std::vector<std::string> imports;  // undefined .dynsym symbols
    std::vector<std::string> needed;   // DT_NEEDED entries, in order
    std::string soname;                // DT_SONAME, or empty
};

ElfDynamic ReadElfDynamic(const std::string &path);

}  // namespace qtest

#endif
