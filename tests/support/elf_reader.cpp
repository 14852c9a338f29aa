/*
 * Loads a whole shared object into memory and walks its section headers to collect exported and
 * imported symbols, needed libraries and the soname. The ELF header is checked first, then all
 * section headers are copied out, and only then are the symbol and dynamic sections decoded. Each
 * finds its names through the string table it links to. File reads go through Image, which refuses
 * ranges outside the loaded bytes. Callers should look at error before using the lists, which may
 * be partly filled.
 */
#include "tests/support/elf_reader.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace qtest {

namespace {

// Bounds-checked views into the file's bytes.
struct Image {
    std::vector<char> bytes;

    bool Has(uint64_t offset, uint64_t size) const {
        // Subtracting avoids the wrap-around that offset + size could suffer, and the first test
        // keeps the subtraction from going below zero. In a 100-byte file, offset 90 with size 20
        // fails because 20 > 10.
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    template <typename T>
    bool Read(uint64_t offset, T *out) const {
        if (!Has(offset, sizeof(T))) return false;
        // Copied rather than cast, since a file offset need not be aligned for T.
        std::memcpy(out, bytes.data() + offset, sizeof(T));
        return true;
    }
    // A NUL-terminated string inside the section [base, base + size).
    std::string String(uint64_t base, uint64_t size, uint64_t at) const {
        // at counts from the start of the section. An offset outside it gives an empty string, and
        // a missing terminator ends the text at the section's end.
        if (at >= size || !Has(base, size)) return {};
        const char *start = bytes.data() + base + at;
        return std::string(start, strnlen(start, size - at));
    }
};

}  // namespace

ElfDynamic ReadElfDynamic(const std::string &path) {
    ElfDynamic out;
    Image image;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        out.error = "cannot open " + path;
        return out;
    }
    image.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());

    Elf64_Ehdr header;
    // The read must come first: if it fails, header is uninitialised and the later tests are
    // skipped.
    if (!image.Read(0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        out.error = "not an ELF64 little-endian file";
        return out;
    }
    if (header.e_type != ET_DYN || header.e_machine != EM_X86_64) {
        out.error = "not an x86-64 shared object";
        return out;
    }
    if (header.e_shentsize != sizeof(Elf64_Shdr)) {
        out.error = "unexpected section header size";
        return out;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        if (!image.Read(header.e_shoff + i * sizeof(Elf64_Shdr), &sections[i])) {
            out.error = "section headers past the end of the file";
            return out;
        }
    }
    auto linked = [&](const Elf64_Shdr &s) -> const Elf64_Shdr * {
        // For both section types used below, sh_link is the index of their string table. An index
        // out of range gives null and the section is passed over.
        return s.sh_link < sections.size() ? &sections[s.sh_link] : nullptr;
    };

    bool sawDynsym = false;
    bool sawDynamic = false;
    for (const Elf64_Shdr &section : sections) {
        const Elf64_Shdr *strings = linked(section);
        if (section.sh_type == SHT_DYNSYM && strings) {
            sawDynsym = true;
            // Entry 0 is the null symbol.
            for (uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
                Elf64_Sym symbol;
                // A symbol past the end of the file ends the walk, keeping the names gathered so
                // far.
                if (!image.Read(section.sh_offset + at, &symbol)) break;
                const std::string name = image.String(strings->sh_offset, strings->sh_size, symbol.st_name);
                const unsigned binding = ELF64_ST_BIND(symbol.st_info);
                const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
                // Tested before binding and visibility, so weak undefined symbols count as imports
                // too.
                if (symbol.st_shndx == SHN_UNDEF) {
                    out.imports.push_back(name);
                } else if ((binding == STB_GLOBAL || binding == STB_WEAK) &&
                           (visibility == STV_DEFAULT || visibility == STV_PROTECTED)) {
                    out.exports.push_back(name);
                }
            }
        } else if (section.sh_type == SHT_DYNAMIC && strings) {
            sawDynamic = true;
            for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                // DT_NULL ends the array even when the section has room for more entries.
                if (!image.Read(section.sh_offset + at, &entry) || entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_NEEDED)
                    out.needed.push_back(image.String(strings->sh_offset, strings->sh_size, entry.d_un.d_val));
                else if (entry.d_tag == DT_SONAME)
                    out.soname = image.String(strings->sh_offset, strings->sh_size, entry.d_un.d_val);
            }
        }
    }
    // An empty symbol table still counts as seen; only an absent or unlinked section is an error.
    if (!sawDynsym || !sawDynamic) out.error = "no .dynsym or no .dynamic section";
    return out;
}

}  // namespace qtest
