// Loading a deliverable, reading its descriptor without trusting it, and the
// user's gadget settings.
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "host/catalogue/catalogue.h"
#include "host/engine/engine.h"
#include "host/engine/typed_value.h"

#ifndef QUADFX_INSTALL_PLUGIN_SUBDIR
// Used when the build sets no subdirectory of its own. DefaultPluginDir joins it to the install
// prefix with the path operator, so an absolute value would replace the prefix instead of
// extending it.
#define QUADFX_INSTALL_PLUGIN_SUBDIR "lib/quadfx"
#endif

namespace fs = std::filesystem;

namespace quadfx {

void ThrowUsage(const std::string &message) { throw HostError(ExitUsage, message); }
void ThrowFailure(const std::string &message) { throw HostError(ExitFailure, message); }

// Shifts only the 26 ASCII capitals, so the result does not depend on the locale and the bytes of
// a UTF-8 sequence, all above 0x7F, pass through untouched.
std::string LowerAscii(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

namespace {

// Copies n bytes between our memory and an address the deliverable handed
// us, through the kernel, which refuses an unmapped address (and, writing, a
// read-only one) instead of letting us crash. Where those calls are not
// allowed, a plain copy stands in.
bool CopyForeign(void *foreign, void *local, size_t n, bool toForeign) {
    // A null address fails here, before any system call, so callers may pass a pointer field
    // straight from a record, such as a null entry list, and get their ordinary error.
    if (!foreign) return false;
    iovec mine{local, n};
    iovec theirs{foreign, n};
    // The calls are meant for another process; given our own pid they copy within this one, and a
    // bad address comes back as an error code instead of a signal.
    const pid_t self = getpid();
    const ssize_t done = toForeign ? process_vm_writev(self, &mine, 1, &theirs, 1, 0)
                                   : process_vm_readv(self, &mine, 1, &theirs, 1, 0);
    // Only a full copy counts. A range that runs from a mapped page into an unmapped one may
    // return a short count, which falls through to false.
    if (done == static_cast<ssize_t>(n)) return true;
    // Only these two errors mean that the call itself is unavailable, missing from the kernel or
    // forbidden by a sandbox. Others, such as EFAULT for a bad address, must not reach the memcpy,
    // which would then crash on that address.
    if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
        std::memcpy(toForeign ? foreign : local, toForeign ? local : foreign, n);
        return true;
    }
    return false;
}

// Copies one T out by its bytes, so T must be trivially copyable, and the address needs no
// particular alignment. The const_cast is harmless because the false direction only reads from it.
// Whatever cannot be read ends as a failure whose text starts with what.
template <typename T>
T ReadForeignValue(const void *address, const std::string &what) {
    T value;
    if (!CopyForeign(const_cast<void *>(address), &value, sizeof value, false))
        ThrowFailure(what + " is unreadable");
    return value;
}

// A NUL-terminated text of at most limit bytes.
std::string ReadForeignText(const void *address, size_t limit, const std::string &what) {
    std::string text;
    const char *p = static_cast<const char *>(address);
    // Goes one byte at a time because the length is unknown: a larger read could cross into an
    // unmapped page beyond the NUL and refuse a valid text. The NUL must lie within the limit, so
    // a limit of 256 admits 255 characters.
    for (size_t i = 0; i < limit; ++i) {
        const char c = ReadForeignValue<char>(p + i, what);
        if (c == '\0') return text;
        text.push_back(c);
    }
    ThrowFailure(what + " has no end within " + std::to_string(limit) + " bytes");
}

// Turns one record into a Gadget, or throws when it breaks a rule later code leans on: a slider
// has minimum <= default <= maximum, and a choice has at least one entry and a default that
// indexes one. The record pointer is kept because WriteGadgets writes through it.
Gadget ReadGadget(void *record, unsigned slot, const std::string &where) {
    Gadget g;
    g.slot = slot;
    g.record = record;
    // The kind is read alone first, since it decides which record type, and so how many bytes, may
    // be read at this address.
    g.kind = ReadForeignValue<uint16_t>(record, where);
    if (g.kind == GadgetSlider) {
        const auto s = ReadForeignValue<SliderGadget>(record, where);
        g.labelId = s.labelId;
        g.unitId = s.unitId;
        g.minimum = s.minimum;
        g.maximum = s.maximum;
        g.defaultValue = s.current;
        if (g.minimum > g.maximum)
            ThrowFailure(where + ": slider range " + std::to_string(g.minimum) + ".." +
                         std::to_string(g.maximum) + " is empty");
        if (g.defaultValue < g.minimum || g.defaultValue > g.maximum)
            ThrowFailure(where + ": default " + std::to_string(g.defaultValue) +
                         " lies outside its range");
    } else if (g.kind == GadgetChoice) {
        const auto c = ReadForeignValue<ChoiceGadget>(record, where);
        g.labelId = c.labelId;
        // The list ends at an id of 0, and the limit is tested before each read. With a limit of
        // 64 the 0 must be among the first 64 words, so at most 63 entries are accepted.
        for (unsigned i = 0;; ++i) {
            if (i == MaxChoiceEntries)
                ThrowFailure(where + ": entry list has no end within " +
                             std::to_string(MaxChoiceEntries) + " ids");
            const uint32_t id = ReadForeignValue<uint32_t>(c.choiceIds + i, where + " entry list");
            if (id == 0) break;
            g.entryIds.push_back(id);
        }
        if (g.entryIds.empty()) ThrowFailure(where + ": choice has no entries");
        // Values of a choice are indexes from 0: three entries give a maximum of 2. The empty list
        // was refused just above, so this never becomes -1.
        g.maximum = static_cast<int32_t>(g.entryIds.size()) - 1;
        // Compared as unsigned, so a huge index is refused here before the cast below could make
        // it negative.
        if (c.current > static_cast<uint32_t>(g.maximum))
            ThrowFailure(where + ": default entry " + std::to_string(c.current) + " does not exist");
        g.defaultValue = static_cast<int32_t>(c.current);
    } else {
        ThrowFailure(where + " has unknown kind " + std::to_string(g.kind));
    }
    return g;
}

// Reads the (tag, value) list: at most MaxDescriptorWords words, ended by a
// single 0 in tag position. Unknown tags are the host's business and skipped.
void ReadDescriptor(Operator &op, const DescriptorWord *words) {
    const std::string what = op.name + ": descriptor";
    if (!words) ThrowFailure(what + " is missing (GetOperatorInfo returned null)");
    // The loop only collects values; they are checked and followed after it, so the tags may come
    // in any order and the last of a repeated tag wins.
    DescriptorWord action = 0, version = 0, size = 0;
    // Tells a missing size tag from one whose value is 0, so that each gets its own message.
    bool haveSize = false;
    DescriptorWord slots[GadgetSlots] = {};
    unsigned i = 0;
    for (;;) {
        if (i >= MaxDescriptorWords)
            ThrowFailure(what + " has no terminating 0 within " +
                         std::to_string(MaxDescriptorWords) + " words");
        const auto tag = ReadForeignValue<DescriptorWord>(words + i, what);
        if (tag == 0) break;
        if (i + 1 >= MaxDescriptorWords)
            ThrowFailure(what + " has no terminating 0 within " +
                         std::to_string(MaxDescriptorWords) + " words");
        const auto value = ReadForeignValue<DescriptorWord>(words + i + 1, what);
        // Steps over tag and value together, so a 0 in value position does not end the list. With
        // 64 words, 31 pairs and the final 0 fit; a 32nd pair leaves no room for the 0 and is
        // refused.
        i += 2;
        if (tag == DescriptorTag(TagAction)) action = value;
        else if (tag == DescriptorTag(TagVersion)) version = value;
        else if (tag == DescriptorTag(TagInstanceSize)) size = value, haveSize = true;
        else if (tag >= DescriptorTag(TagGadgetFirst) &&
                 tag < DescriptorTag(TagGadgetFirst + GadgetSlots))
            slots[tag - DescriptorTag(TagGadgetFirst)] = value;
    }
    if (!action) ThrowFailure(what + " names no action routine");
    if (!haveSize) ThrowFailure(what + " gives no instance size");
    if (size == 0) ThrowFailure(what + " gives an instance size of 0 bytes");
    if (size > MaxInstanceSize)
        ThrowFailure(what + " asks for " + std::to_string(size) + " bytes per instance, more than " +
                     std::to_string(MaxInstanceSize));
    op.action = reinterpret_cast<OperatorActionFn>(action);
    // The bound above makes this narrowing lossless whatever the width of DescriptorWord.
    op.instanceSize = static_cast<uint32_t>(size);
    op.version = version ? ReadForeignText(reinterpret_cast<const void *>(version), 256,
                                           what + " version text")
                         : std::string();
    // Walks by slot, not by tag order, which keeps op.gadgets in slot order. Empty slots leave no
    // gap: with slots 1 and 3 used, gadgets[1] has slot 3, so an index into gadgets or
    // GadgetValues is not slot - 1.
    for (unsigned s = 0; s < GadgetSlots; ++s) {
        if (!slots[s]) continue;
        op.gadgets.push_back(ReadGadget(reinterpret_cast<void *>(slots[s]), s + 1,
                                        op.name + ": gadget " + std::to_string(s + 1)));
    }
}

// A slash anywhere or a .so ending makes it a path, so "quadverb.so" is a file in the current
// directory while "quadverb" is looked up in the plug-in folder. A bare ".so" has no stem and
// counts as a name.
bool LooksLikePath(const std::string &s) {
    return s.find('/') != std::string::npos ||
           (s.size() > 3 && s.compare(s.size() - 3, 3, ".so") == 0);
}

}  // namespace

// The handle is null when loading stopped before or at dlopen. Closing gives back the reference,
// but RTLD_NODELETE keeps the library mapped with its data as it stands, so a later load of the
// same file can find gadget values that WriteGadgets left there.
Operator::~Operator() {
    if (handle) dlclose(handle);
}

std::string DefaultPluginDir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "lib/quadfx";
    // Drops the file name and then its folder: /opt/q/bin/quadfx gives /opt/q, and the folder
    // tried first is /opt/q/lib/quadfx.
    const fs::path prefix = exe.parent_path().parent_path();
    const fs::path plain = prefix / "lib" / "quadfx";
    if (fs::is_directory(plain, ec)) return plain.string();
    // Returned without a check that it exists; a missing folder shows up as an error in
    // OperatorNames or LoadOperator.
    return (prefix / QUADFX_INSTALL_PLUGIN_SUBDIR).string();
}

std::vector<std::string> OperatorNames(const std::string &pluginDir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(pluginDir, ec)) {
        const fs::path p = entry.path();
        const std::string file = p.filename().string();
        if (p.extension() != ".so" || file.rfind("lib", 0) == 0) continue;
        names.push_back(p.stem().string());
    }
    // A folder that cannot be opened yields an end iterator, so the loop above runs zero times and
    // the error is still in ec here.
    if (ec) ThrowFailure("cannot read the plug-in folder " + pluginDir + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<Operator> LoadOperator(const std::string &nameOrPath, const std::string &pluginDir) {
    auto op = std::make_unique<Operator>();
    std::error_code ec;
    if (LooksLikePath(nameOrPath)) {
        op->path = nameOrPath;
        if (!fs::exists(op->path, ec)) ThrowUsage("no operator file " + nameOrPath);
    } else {
        op->path = (fs::path(pluginDir) / (nameOrPath + ".so")).string();
        // An empty name is tested by itself because it would otherwise look for a file called just
        // ".so".
        if (nameOrPath.empty() || !fs::exists(op->path, ec))
            ThrowUsage("unknown operator '" + nameOrPath + "' (no " + nameOrPath + ".so in " +
                       pluginDir + "; 'quadfx list' shows what there is)");
    }
    op->name = fs::path(op->path).stem().string();
    // A path without a slash would make dlopen search the library path.
    const std::string openPath = op->path.find('/') == std::string::npos ? "./" + op->path : op->path;
    // Never unmapped: a thread the deliverable left running keeps its code.
    op->handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!op->handle) ThrowFailure("cannot load " + op->path + ": " + dlerror());
    // From here on a throw destroys op, whose destructor closes the handle, so the error paths
    // need no cleanup of their own.
    auto info = reinterpret_cast<GetOperatorInfoFn>(dlsym(op->handle, "GetOperatorInfo"));
    if (!info) ThrowFailure(op->path + " exports no GetOperatorInfo; it is not an operator");
    ReadDescriptor(*op, info());
    return op;
}

std::string CatalogueOrId(uint32_t id) {
    const char *text = CatalogueText(id);
    return text ? std::string(text) : "#" + std::to_string(id);
}

std::string ShortVersion(const std::string &version) {
    // "$Id: NAME,v REVISION DATE TIME AUTHOR $"
    std::istringstream in(version);
    std::string id, file, revision, date;
    // Needs four words, the "$Id:" marker and a file name before ",v"; then the third and fourth
    // words are the answer. Any other text, including an empty one, is returned whole.
    if (in >> id >> file >> revision >> date && id == "$Id:" && file.size() > 2 &&
        file.compare(file.size() - 2, 2, ",v") == 0)
        return revision + " " + date;
    return version;
}

std::string DescribeOperator(const Operator &op) {
    std::ostringstream out;
    out << op.name << " " << ShortVersion(op.version);
    if (const char *purpose = OperatorPurpose(op.name.c_str())) out << ": " << purpose;
    out << "\n";
    if (op.gadgets.empty()) out << "  no settings\n";
    for (const Gadget &g : op.gadgets) {
        out << "  " << g.slot << "  " << CatalogueOrId(g.labelId);
        if (g.kind == GadgetSlider) {
            // The unit carries its own leading space, so a slider without one prints "0..10,
            // default 5" with no stray blank.
            const std::string unit = g.unitId ? " " + CatalogueOrId(g.unitId) : "";
            out << ": " << g.minimum << ".." << g.maximum << unit << ", default " << g.defaultValue
                << unit << "\n";
        } else {
            out << ": one of\n";
            for (size_t e = 0; e < g.entryIds.size(); ++e)
                out << "       " << e << "  " << CatalogueOrId(g.entryIds[e])
                    << (static_cast<int32_t>(e) == g.defaultValue ? "  (default)" : "") << "\n";
        }
    }
    return out.str();
}

// One value for each gadget in the same order, which gives ApplySetting a vector it can index by
// gadget position.
GadgetValues DefaultValues(const Operator &op) {
    GadgetValues values;
    for (const Gadget &g : op.gadgets) values.push_back(g.defaultValue);
    return values;
}

namespace {

// A whole decimal integer, or nothing.
std::optional<int64_t> ParseInteger(const std::string &text) {
    // Eighteen characters hold at most 18 digits, which fit in 64 bits, so stoll below cannot
    // overflow. A lone sign is refused by the next check.
    if (text.empty() || text.size() > 18) return std::nullopt;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
    return std::stoll(text);
}

std::string Trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t");
    // A blank text must leave here, since substr would throw if given npos as its start.
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

}  // namespace

void ApplySetting(const Operator &op, GadgetValues &values, const std::string &assignment) {
    // Splits at the first '=', so any further one belongs to the value.
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) ThrowUsage("--set takes NAME=VALUE, not '" + assignment + "'");
    const std::string name = Trim(assignment.substr(0, eq));
    const std::string value = Trim(assignment.substr(eq + 1));

    // One past the last gadget stands for "not found" until a match replaces it.
    size_t index = op.gadgets.size();
    const auto slot = ParseInteger(name);
    for (size_t i = 0; i < op.gadgets.size(); ++i) {
        const Gadget &g = op.gadgets[i];
        // A name that reads as an integer is compared with slot numbers only, never with labels.
        // "3" picks the gadget of slot 3 even if it is second in the list. If several labels
        // match, the last one is taken.
        if ((slot && *slot == g.slot) || (!slot && LowerAscii(CatalogueOrId(g.labelId)) == LowerAscii(name)))
            index = i;
    }
    if (index == op.gadgets.size()) {
        std::string known;
        for (const Gadget &g : op.gadgets)
            known += (known.empty() ? "" : ", ") + std::to_string(g.slot) + " '" +
                     CatalogueOrId(g.labelId) + "'";
        ThrowUsage(op.name + " has no setting '" + name + "'" +
                   (known.empty() ? " (it has none)" : " (it has " + known + ")"));
    }
    const Gadget &g = op.gadgets[index];
    const std::string label = CatalogueOrId(g.labelId);
    ValueGrammar grammar;
    grammar.choice = g.kind == GadgetChoice;
    // Entries go in by display order, so a position in the grammar is the index the gadget record
    // expects.
    for (uint32_t id : g.entryIds) grammar.entries.push_back(CatalogueOrId(id));
    grammar.unit = g.unitId ? CatalogueOrId(g.unitId) : "";
    grammar.minimum = static_cast<float>(g.minimum);
    grammar.maximum = static_cast<float>(g.maximum);
    const TypedValue typed = ReadTypedValue(grammar, value);
    // The only place that changes values; each other outcome throws below and leaves the vector as
    // it was.
    if (typed.outcome == TypedOutcome::Read) {
        values[index] = static_cast<int32_t>(typed.value);
        return;
    }
    // For a choice, every refusal gets the same answer, the list of entries and the index range;
    // only sliders tell a value out of range from one that could not be read.
    if (g.kind == GadgetChoice) {
        std::string entries;
        for (size_t e = 0; e < g.entryIds.size(); ++e)
            entries += (e ? ", '" : "'") + CatalogueOrId(g.entryIds[e]) + "'";
        ThrowUsage(op.name + " " + label + " has no entry '" + value + "' (entries " + entries +
                   ", or 0.." + std::to_string(g.maximum) + ")");
    }
    const std::string unit = grammar.unit.empty() ? "" : " " + grammar.unit;
    if (typed.outcome == TypedOutcome::OutOfRange)
        ThrowUsage(op.name + " " + label + " value " + value + " is out of range " + std::to_string(g.minimum) +
                   ".." + std::to_string(g.maximum) + unit);
    ThrowUsage(op.name + " " + label + " takes a whole number" +
               (unit.empty() ? "" : " (in" + unit + " or another unit of its quantity)") + ", not '" + value + "'");
}

void WriteGadgets(const Operator &op, const GadgetValues &values) {
    // Stops at the shorter of the two, so gadgets beyond the given values keep what their records
    // hold. Values are written as given, with no range check here.
    for (size_t i = 0; i < op.gadgets.size() && i < values.size(); ++i) {
        const Gadget &g = op.gadgets[i];
        // The current field sits at its own offset in each record type, so the kind picks the
        // offset; only these four bytes of the record are changed.
        char *current = static_cast<char *>(g.record) +
                        (g.kind == GadgetSlider ? offsetof(SliderGadget, current)
                                                : offsetof(ChoiceGadget, current));
        int32_t value = values[i];  // a choice's index is the same bits as uint32
        // Written through the kernel, so a record in read-only memory gives an error instead of a
        // crash. Gadgets before the failing one have already taken their new values.
        if (!CopyForeign(current, &value, sizeof value, true))
            ThrowFailure(op.name + ": gadget " + std::to_string(g.slot) + " is not writable");
    }
}

}  // namespace quadfx
