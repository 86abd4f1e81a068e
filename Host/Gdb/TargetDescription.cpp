/*
 * Turns GDB target description XML into a register table sorted by number with byte offsets, and
 * supplies ready-made descriptions for ARM cores. A small pull reader hands out tags one at a
 * time; ParseDocument checks their nesting and collects features and registers, calling itself
 * through Include for other documents. One ParseState runs through all of them, so numbering and
 * limits carry across includes. Finish must come last, because lookups by number and the total
 * size depend on its sorting and offsets. The built-in descriptions are written as XML and go
 * through the same parser.
 */
#include "Host/Gdb/TargetDescription.h"

#include "Host/Text/Text.h"
#include "Src/Registers/Registers.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace refhost {

namespace {

// Bounds of the XML reader beyond the public ones: nesting of elements and attributes per element.
constexpr int MaxNesting = 64;
// Together with the nesting limit, this bounds what a hostile or broken document can make the
// parser store per element.
constexpr size_t MaxAttributes = 32;

// Folds ASCII letters only and ignores the locale, so register names compare alike everywhere.
char FoldLower(char C) {
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

bool SameNoCase(std::string_view A, std::string_view B) {
    // The sizes are compared first because this form of std::equal reads as many characters from B
    // as A has.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(),
                                              [](char X, char Y) { return FoldLower(X) == FoldLower(Y); });
}

// The colon is included so that "xi:include" reads as one name. Prefixes are not resolved;
// ParseDocument compares the literal text.
bool IsNameChar(char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' ||
           C == ':' || C == '-' || C == '.';
}

bool IsBlank(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// A decimal number of 32 bits at most (what regnum and bitsize hold).
bool ParseDecimal(std::string_view Text, uint32_t* Value) {
    const std::optional<uint64_t> V = ParseDigits(Text, 10);
    // *Value is left alone on failure, so callers must test the result before using it.
    if (V)
        *Value = static_cast<uint32_t>(*V);
    return V.has_value();
}

// One tag as read, opening or closing. XmlReader::Next resets it, so pointers from Attribute()
// hold only until the next call with the same object.
struct Element {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Attributes;
    bool Closing = false;     // </name>
    bool SelfClosing = false; // <name ... />

    const std::string* Attribute(std::string_view Key) const {
        // With a repeated attribute the first one wins; null means absent, which is different from
        // an empty value.
        for (const auto& [Name, Value] : Attributes)
            if (Name == Key)
                return &Value;
        return nullptr;
    }
};

// Reads a document as a sequence of elements and text, skipping the prolog, comments, processing
// instructions and DOCTYPE. Every loop moves forward through the text, so it ends.
class XmlReader {
  public:
    // Keeps a reference, not a copy: the text must outlive the reader.
    explicit XmlReader(const std::string& Text) : Text(Text) {}

    // The next element, collecting the text before it into *Chars. False at the end (Error empty)
    // or on malformed XML (Error set).
    bool Next(Element* E, std::string* Chars, std::string* Error) {
        for (;;) {
            size_t Open = Text.find('<', Pos);
            if (Open == std::string::npos) {
                Append(Chars, Pos, Text.size());
                Pos = Text.size();
                return false;
            }
            Append(Chars, Pos, Open);
            Pos = Open;
            // Comments and CDATA also begin with "<!", so they must be recognized before the
            // general declaration test below. Otherwise a ">" inside a comment would end it early.
            if (Skip("<?", "?>", Error) || Skip("<!--", "-->", Error))
                continue;
            // CDATA content is taken literally, so "<" inside it starts no tag. The 9 is the
            // length of the opening mark.
            if (Text.compare(Pos, 9, "<![CDATA[") == 0) {
                size_t End = Text.find("]]>", Pos + 9);
                if (End == std::string::npos)
                    return Fail("unterminated CDATA section", Error);
                if (Chars)
                    Chars->append(Text, Pos + 9, End - Pos - 9);
                Pos = End + 3;
                continue;
            }
            if (Text.compare(Pos, 2, "<!") == 0) {
                if (!SkipDeclaration(Error))
                    return false;
                continue;
            }
            // Skip returns false both for "not here" and for "not closed". In the second case
            // Error is set and Pos is at the end, so the comparisons above match nothing and the
            // failure surfaces here.
            if (!Error->empty())
                return false;
            return ReadElement(E, Error);
        }
    }

  private:
    // Returns false so that callers can return it directly. The position goes into the message
    // before Pos jumps to the end, which leaves nothing for a further call to read.
    bool Fail(const std::string& Why, std::string* Error) {
        *Error = Why + " at byte " + std::to_string(Pos);
        Pos = Text.size();
        return false;
    }

    void Append(std::string* Chars, size_t From, size_t To) {
        if (Chars && To > From)
            Chars->append(Text, From, To - From);
    }

    // Skips Open...Close at Pos; true when it did. Sets Error when Close is missing.
    bool Skip(const char* Open, const char* Close, std::string* Error) {
        size_t OpenSize = std::char_traits<char>::length(Open);
        if (Text.compare(Pos, OpenSize, Open) != 0)
            return false;
        // The search starts after the opening mark, so the two cannot share characters: "<!-->"
        // does not count as a closed comment.
        size_t End = Text.find(Close, Pos + OpenSize);
        if (End == std::string::npos) {
            Fail(std::string("no \"") + Close + "\" after \"" + Open + "\"", Error);
            return false;
        }
        Pos = End + std::char_traits<char>::length(Close);
        return true;
    }

    // <!DOCTYPE ...> with an optional internal subset in brackets.
    bool SkipDeclaration(std::string* Error) {
        // A ">" within the brackets belongs to an inner declaration. In "<!DOCTYPE target
        // [<!ELEMENT reg EMPTY>]>" the first ">" is passed over at depth 1 and the last one ends
        // the skip.
        int Brackets = 0;
        for (size_t I = Pos + 2; I < Text.size(); ++I) {
            if (Text[I] == '[')
                ++Brackets;
            else if (Text[I] == ']')
                --Brackets;
            else if (Text[I] == '>' && Brackets <= 0) {
                Pos = I + 1;
                return true;
            }
        }
        return Fail("unterminated declaration", Error);
    }

    bool ReadName(std::string* Name) {
        size_t Start = Pos;
        while (Pos < Text.size() && IsNameChar(Text[Pos]))
            ++Pos;
        *Name = Text.substr(Start, Pos - Start);
        return !Name->empty();
    }

    void SkipBlanks() {
        while (Pos < Text.size() && IsBlank(Text[Pos]))
            ++Pos;
    }

    // Replaces the predefined entities and character references of an attribute value.
    bool DecodeEntities(const std::string& Raw, std::string* Out, std::string* Error) {
        static const std::pair<const char*, char> Named[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        Out->clear();
        for (size_t I = 0; I < Raw.size(); ++I) {
            if (Raw[I] != '&') {
                *Out += Raw[I];
                continue;
            }
            size_t Semi = Raw.find(';', I);
            // The distance limit leaves at most 9 characters between "&" and ";", so a stray "&"
            // is not paired with a distant semicolon.
            if (Semi == std::string::npos || Semi - I > 10)
                return Fail("malformed entity in an attribute", Error);
            std::string Entity = Raw.substr(I + 1, Semi - I - 1);
            bool Known = false;
            for (const auto& [Name, Char] : Named)
                if (Entity == Name) {
                    *Out += Char;
                    Known = true;
                }
            if (!Known && Entity.size() >= 2 && Entity[0] == '#') {
                // "&#65;" and "&#x41;" both give "A": the digits start after "#" or "#x" and are
                // read in base 10 or 16.
                bool HexRef = Entity[1] == 'x';
                const std::optional<uint64_t> Code =
                    ParseDigits(std::string_view(Entity).substr(HexRef ? 2 : 1), HexRef ? 16 : 10, 0x7F);
                // Code 0 is refused, as it would put a NUL into a name.
                Known = Code && *Code > 0;
                if (Known)
                    *Out += static_cast<char>(*Code); // names and numbers here are ASCII
            }
            if (!Known)
                return Fail("unknown entity \"&" + Entity + ";\"", Error);
            // Continues after the semicolon, so decoded text is not decoded twice: "&amp;lt;"
            // becomes "&lt;" and stays so.
            I = Semi;
        }
        return true;
    }

    // Called with Pos on "<". Leaves Pos just past the closing ">" on success.
    bool ReadElement(Element* E, std::string* Error) {
        *E = Element();
        ++Pos; // '<'
        if (Pos < Text.size() && Text[Pos] == '/') {
            E->Closing = true;
            ++Pos;
        }
        if (!ReadName(&E->Name))
            return Fail("malformed tag", Error);
        for (;;) {
            SkipBlanks();
            if (Pos >= Text.size())
                return Fail("unterminated tag <" + E->Name + ">", Error);
            if (Text[Pos] == '>') {
                ++Pos;
                return true;
            }
            // A closing tag such as "</reg/>" does not match here and falls through to the
            // malformed-tag error below, as does one with attributes.
            if (Text.compare(Pos, 2, "/>") == 0 && !E->Closing) {
                E->SelfClosing = true;
                Pos += 2;
                return true;
            }
            std::string Key, Raw, Value;
            if (E->Closing || !ReadName(&Key))
                return Fail("malformed tag <" + E->Name + ">", Error);
            SkipBlanks();
            if (Pos >= Text.size() || Text[Pos] != '=')
                return Fail("attribute " + Key + " without a value", Error);
            ++Pos;
            SkipBlanks();
            if (Pos >= Text.size() || (Text[Pos] != '"' && Text[Pos] != '\''))
                return Fail("attribute " + Key + " without quotes", Error);
            // The value ends at the same kind of quote that opened it, so the other kind may
            // appear inside.
            size_t End = Text.find(Text[Pos], Pos + 1);
            if (End == std::string::npos)
                return Fail("unterminated attribute " + Key, Error);
            Raw = Text.substr(Pos + 1, End - Pos - 1);
            Pos = End + 1;
            if (!DecodeEntities(Raw, &Value, Error))
                return false;
            if (E->Attributes.size() >= MaxAttributes)
                return Fail("too many attributes in <" + E->Name + ">", Error);
            E->Attributes.emplace_back(std::move(Key), std::move(Value));
        }
    }

    const std::string& Text;
    size_t Pos = 0;
};

// What must survive from one document to the next during a parse. Documents counts the top-level
// one as well, and CurrentFeature is the name stamped on registers as they are added.
struct ParseState {
    const DescriptionReader* Read = nullptr;
    TargetDescription Result;
    uint32_t NextRegNum = 0;
    int Documents = 0;
    std::string CurrentFeature;
};

std::string Trim(const std::string& Text) {
    size_t Begin = 0, End = Text.size();
    while (Begin < End && IsBlank(Text[Begin]))
        ++Begin;
    while (End > Begin && IsBlank(Text[End - 1]))
        --End;
    return Text.substr(Begin, End - Begin);
}

// Adds one register in document order; Offset is left for Finish, which needs the complete list.
bool AddRegister(const Element& E, ParseState* State, std::string* Error) {
    TargetRegister Reg;
    const std::string* Name = E.Attribute("name");
    const std::string* Bits = E.Attribute("bitsize");
    if (!Name || Name->empty()) {
        *Error = "a <reg> without a name";
        return false;
    }
    Reg.Name = *Name;
    // Whole bytes are required because offsets are counted in bytes: 32 bits take 4, while 12 bits
    // are refused.
    if (!Bits || !ParseDecimal(*Bits, &Reg.BitSize) || Reg.BitSize == 0 || Reg.BitSize > MaxRegisterBits ||
        Reg.BitSize % 8 != 0) {
        *Error = "register " + Reg.Name + " has no usable bitsize";
        return false;
    }
    // Without a regnum a register follows the one before it, even across an include. After pc as
    // 15, an explicit 25 for the status register makes the next one 26.
    Reg.RegNum = State->NextRegNum;
    // The upper bound also keeps the increment below from wrapping around to 0.
    if (const std::string* Num = E.Attribute("regnum"))
        if (!ParseDecimal(*Num, &Reg.RegNum) || Reg.RegNum > 0xFFFFFF) {
            *Error = "register " + Reg.Name + " has a malformed regnum \"" + *Num + "\"";
            return false;
        }
    State->NextRegNum = Reg.RegNum + 1;
    const std::string* Type = E.Attribute("type");
    // A missing type falls back to "int"; a missing group or feature stays empty.
    Reg.Type = Type ? *Type : "int";
    if (const std::string* Group = E.Attribute("group"))
        Reg.Group = *Group;
    Reg.Feature = State->CurrentFeature;
    if (State->Result.Registers.size() >= MaxDescriptionRegisters) {
        *Error = "more than " + std::to_string(MaxDescriptionRegisters) + " registers";
        return false;
    }
    State->Result.Registers.push_back(std::move(Reg));
    return true;
}

bool ParseDocument(const std::string& Xml, int Depth, ParseState* State, std::string* Error);

bool Include(const Element& E, int Depth, ParseState* State, std::string* Error) {
    const std::string* Href = E.Attribute("href");
    if (!Href || Href->empty()) {
        *Error = "an <xi:include> without href";
        return false;
    }
    // Checked before reading. The depth limit is also what ends a document that includes itself,
    // directly or through others.
    if (Depth + 1 > MaxIncludeDepth || State->Documents >= MaxIncludedDocuments) {
        *Error = "includes nested too deep or too many (at " + *Href + ")";
        return false;
    }
    // Tells apart no reader at all and an empty one. The built-in descriptions are parsed with an
    // empty one, so an include there would fail here.
    if (!State->Read || !*State->Read) {
        *Error = "cannot read the included " + *Href;
        return false;
    }
    // The reader's reason goes into its own string, so that it can be placed after the document's
    // name.
    std::string Why;
    std::optional<std::string> Text = (*State->Read)(*Href, &Why);
    if (!Text) {
        *Error = "cannot read the included " + *Href + (Why.empty() ? "" : ": " + Why);
        return false;
    }
    if (!ParseDocument(*Text, Depth + 1, State, Error)) {
        *Error = *Href + ": " + *Error;
        return false;
    }
    return true;
}

bool ParseDocument(const std::string& Xml, int Depth, ParseState* State, std::string* Error) {
    // Tested before any parsing, and for included documents as well as the first.
    if (Xml.size() > MaxDescriptionBytes) {
        *Error = "a document larger than " + std::to_string(MaxDescriptionBytes) + " bytes";
        return false;
    }
    ++State->Documents;
    XmlReader Reader(Xml);
    // Names of the elements still open, innermost last; a closing tag must match the last one.
    std::vector<std::string> Open;
    Element E;
    std::string Chars;
    bool SawRoot = false;
    // The loop tells a normal end from a failure by Error alone, so text left from earlier would
    // look like a parse error. A nested call clears it too and leaves it empty on success.
    Error->clear();
    while (Reader.Next(&E, &Chars, Error)) {
        if (E.Closing) {
            if (Open.empty() || Open.back() != E.Name) {
                *Error = "</" + E.Name + "> closes nothing";
                return false;
            }
            // Chars holds the text since the last tag, which for this closing tag is the element's
            // content. Comments in between do not interrupt it. A later <architecture> replaces an
            // earlier one.
            if (E.Name == "architecture")
                State->Result.Architecture = Trim(Chars);
            if (E.Name == "feature")
                State->CurrentFeature.clear();
            Open.pop_back();
            Chars.clear();
            continue;
        }
        Chars.clear();
        if (Open.empty()) {
            // An included document may have <feature> as its root, a complete one has <target>.
            // SawRoot refuses a second root after the first has closed.
            if (SawRoot || (E.Name != "target" && E.Name != "feature")) {
                *Error = "the root is <" + E.Name + ">, not <target> or <feature>";
                return false;
            }
            SawRoot = true;
        }
        if (E.Name == "feature") {
            const std::string* Name = E.Attribute("name");
            State->CurrentFeature = Name ? *Name : "";
            State->Result.Features.push_back(State->CurrentFeature);
        } else if (E.Name == "reg") {
            if (!AddRegister(E, State, Error))
                return false;
        } else if (E.Name == "xi:include") {
            // The included document usually opens and closes a feature of its own, which would
            // leave the name cleared for the registers that follow in this one.
            std::string Feature = State->CurrentFeature;
            if (!Include(E, Depth, State, Error))
                return false;
            State->CurrentFeature = Feature;
        }
        // Self-closing tags get no closing tag, so they are neither pushed nor counted as nesting.
        if (!E.SelfClosing) {
            if (Open.size() >= static_cast<size_t>(MaxNesting)) {
                *Error = "elements nested deeper than " + std::to_string(MaxNesting);
                return false;
            }
            Open.push_back(E.Name);
        }
    }
    // Next has returned false, for the end of the text or for malformed XML; only Error tells
    // which.
    if (!Error->empty())
        return false;
    if (!SawRoot) {
        *Error = "no <target> or <feature> element";
        return false;
    }
    if (!Open.empty()) {
        *Error = "<" + Open.back() + "> is not closed";
        return false;
    }
    return true;
}

// Puts the registers in number order, refuses duplicates and lays them out without padding. Gaps
// in the numbers take no bytes: in the built-in core feature pc, number 15, is at offset 60 and
// the status register, number 25, follows at 64.
bool Finish(TargetDescription* D, std::string* Error) {
    // Sorting brings equal numbers side by side, so comparing neighbours finds every duplicate.
    // Being stable, it keeps document order for the two names in the message.
    std::stable_sort(D->Registers.begin(), D->Registers.end(),
                     [](const TargetRegister& A, const TargetRegister& B) { return A.RegNum < B.RegNum; });
    uint32_t Offset = 0;
    for (size_t I = 0; I < D->Registers.size(); ++I) {
        if (I > 0 && D->Registers[I].RegNum == D->Registers[I - 1].RegNum) {
            *Error = "registers " + D->Registers[I - 1].Name + " and " + D->Registers[I].Name +
                     " share the number " + std::to_string(D->Registers[I].RegNum);
            return false;
        }
        D->Registers[I].Offset = Offset;
        Offset += D->Registers[I].BitSize / 8;
    }
    return true;
}

// The built-in documents, with the features stock GDB has for ARM.
std::string Reg(const std::string& Name, int Bits, int RegNum, const char* Type, const char* Group) {
    std::string Text = "    <reg name=\"" + Name + "\" bitsize=\"" + std::to_string(Bits) + "\"";
    if (RegNum >= 0)
        Text += " regnum=\"" + std::to_string(RegNum) + "\"";
    Text += std::string(" type=\"") + Type + "\"";
    if (Group && *Group)
        Text += std::string(" group=\"") + Group + "\"";
    return Text + "/>\n";
}

// Numbers r0 to r12 as 0 to 12 and sp, lr and pc as 13 to 15 by counting on from r0. The status
// register jumps to 25 explicitly.
std::string CoreFeature(const char* Feature, const char* StatusName) {
    std::string Text = std::string("  <feature name=\"") + Feature + "\">\n";
    for (int I = 0; I <= 12; ++I)
        Text += Reg("r" + std::to_string(I), 32, I == 0 ? 0 : -1, "uint32", "general");
    Text += Reg("sp", 32, -1, "data_ptr", "general");
    Text += Reg("lr", 32, -1, "uint32", "general");
    Text += Reg("pc", 32, -1, "code_ptr", "general");
    Text += Reg(StatusName, 32, 25, "uint32", "general");
    return Text + "  </feature>\n";
}

// The first double is 26, right after the status register, and fpscr follows the last: 42 with 16
// doubles, 58 with 32.
std::string VfpFeature(int Doubles) {
    std::string Text = "  <feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (int I = 0; I < Doubles; ++I)
        Text += Reg("d" + std::to_string(I), 64, I == 0 ? 26 : -1, "ieee_double", "float");
    Text += Reg("fpscr", 32, -1, "int", "float");
    return Text + "  </feature>\n";
}

// The register block comes to 68 bytes for the core alone (17 registers of 4), 200 with 16 doubles
// and fpscr, and 328 with 32 doubles.
std::string MakeBuiltin(CoreFamily Family) {
    std::string Text = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                       "<target version=\"1.0\">\n  <architecture>arm</architecture>\n";
    switch (Family) {
    case CoreFamily::MProfile:
        Text += CoreFeature("org.gnu.gdb.arm.m-profile", "xpsr");
        break;
    case CoreFamily::MProfileFpu:
        Text += CoreFeature("org.gnu.gdb.arm.m-profile", "xpsr") + VfpFeature(16);
        break;
    case CoreFamily::AProfile:
        Text += CoreFeature("org.gnu.gdb.arm.core", "cpsr") + VfpFeature(32);
        break;
    case CoreFamily::Arm:
        Text += CoreFeature("org.gnu.gdb.arm.core", "cpsr");
        break;
    }
    return Text + "</target>\n";
}

// The families BuiltinOf prepares. A new one needs an entry here as well as a case in MakeBuiltin,
// since looking up a missing key there throws.
constexpr CoreFamily Families[] = {CoreFamily::MProfile, CoreFamily::MProfileFpu, CoreFamily::AProfile,
                                   CoreFamily::Arm};

struct Builtin {
    std::string Xml;
    TargetDescription Parsed;
};

// Builds all families on first use. The map stays unchanged until the program ends, so callers may
// keep the references they get.
const Builtin& BuiltinOf(CoreFamily Family) {
    static const std::map<CoreFamily, Builtin> All = [] {
        std::map<CoreFamily, Builtin> Made;
        for (CoreFamily F : Families) {
            Builtin B;
            B.Xml = MakeBuiltin(F);
            std::string Error;
            B.Parsed = *ParseTargetDescription(B.Xml, nullptr, &Error); // our own text: it parses
            Made.emplace(F, std::move(B));
        }
        return Made;
    }();
    return All.at(Family);
}

} // namespace

const TargetRegister* TargetDescription::Find(std::string_view Name) const {
    // A linear search that ignores case, so "PC" finds "pc"; the first match in number order wins.
    for (const TargetRegister& R : Registers)
        if (SameNoCase(R.Name, Name))
            return &R;
    return nullptr;
}

const TargetRegister* TargetDescription::FindNumber(uint32_t RegNum) const {
    // The binary search needs the order made by Finish. It lands on the first number not below the
    // one asked for, so equality is tested afterwards.
    auto It = std::lower_bound(Registers.begin(), Registers.end(), RegNum,
                               [](const TargetRegister& R, uint32_t N) { return R.RegNum < N; });
    return It != Registers.end() && It->RegNum == RegNum ? &*It : nullptr;
}

// Unlike register names, feature names must match in case.
bool TargetDescription::HasFeature(std::string_view Name) const {
    return std::find(Features.begin(), Features.end(), Name) != Features.end();
}

uint32_t TargetDescription::RegisterBytes() const {
    // The last register in number order also has the highest offset, so its end is the size of the
    // whole block.
    return Registers.empty() ? 0 : Registers.back().Offset + Registers.back().BitSize / 8;
}

std::optional<TargetDescription> ParseTargetDescription(const std::string& Xml, const DescriptionReader& Read,
                                                        std::string* Error) {
    ParseState State;
    State.Read = &Read;
    // Finish runs only after a complete parse, once the registers of all includes are in.
    if (!ParseDocument(Xml, 0, &State, Error) || !Finish(&State.Result, Error)) {
        *Error = "target description: " + *Error;
        return std::nullopt;
    }
    return std::move(State.Result);
}

std::optional<CoreFamily> FamilyOfCore(std::string_view Core) {
    // The copy supplies the terminating NUL that a string_view does not promise.
    const CoreRow* Row = FindCoreRow(std::string(Core).c_str());
    // An unknown core is treated like a known one that has no description; both end in the default
    // case.
    switch (Row != nullptr ? Row->Description : uint8_t{DescribedByNone}) {
    case DescribedAsMProfile:
        return CoreFamily::MProfile;
    case DescribedAsMProfileFpu:
        return CoreFamily::MProfileFpu;
    case DescribedAsAProfile:
        return CoreFamily::AProfile;
    case DescribedAsArm:
        return CoreFamily::Arm;
    default:
        return std::nullopt;
    }
}

const std::string& BuiltinDescriptionXml(CoreFamily Family) {
    return BuiltinOf(Family).Xml;
}

const TargetDescription& BuiltinDescription(CoreFamily Family) {
    return BuiltinOf(Family).Parsed;
}

// Reads a description and keeps the raw text of each document it used, under the name it was
// requested by.
std::optional<RegisterLayout> ReadRegisterLayout(const DescriptionReader& Read, std::string* Error) {
    RegisterLayout Layout;
    std::optional<std::string> Root = Read("target.xml", Error);
    if (!Root)
        return std::nullopt;
    Layout.Documents["target.xml"] = *Root;
    // Wraps Read so that documents are recorded as the parser asks for them; the root was read
    // beforehand and is stored separately.
    auto Keep = [&](const std::string& Name, std::string* Why) -> std::optional<std::string> {
        std::optional<std::string> Text = Read(Name, Why);
        if (Text)
            Layout.Documents[Name] = *Text;
        return Text;
    };
    std::optional<TargetDescription> Description = ParseTargetDescription(*Root, Keep, Error);
    if (!Description)
        return std::nullopt;
    Layout.Description = std::move(*Description);
    return Layout;
}

// An unknown core, or one without a description, yields an empty layout, with no documents and no
// registers, rather than an error.
RegisterLayout BuiltinLayout(std::string_view Core) {
    RegisterLayout Layout;
    std::optional<CoreFamily> Family = FamilyOfCore(Core);
    if (!Family)
        return Layout;
    Layout.Description = BuiltinDescription(*Family);
    Layout.Documents["target.xml"] = BuiltinDescriptionXml(*Family);
    return Layout;
}

// Gives the two single-precision registers that share storage with a double: "d5" gives "s10" and
// "s11", and "D15" gives "s30" and "s31". Low and High are untouched when it returns false.
bool SinglesOfDouble(std::string_view DoubleName, std::string* Low, std::string* High) {
    if (DoubleName.size() < 2 || DoubleName.size() > 3 || FoldLower(DoubleName[0]) != 'd')
        return false;
    uint32_t N = 0;
    // Doubles above d15 have no single-precision halves. The last test refuses a leading zero, so
    // "d0" passes but "d05" does not.
    if (!ParseDecimal(DoubleName.substr(1), &N) || N > 15 || (DoubleName.size() == 3 && DoubleName[1] == '0'))
        return false;
    *Low = "s" + std::to_string(2 * N);
    *High = "s" + std::to_string(2 * N + 1);
    return true;
}

} // namespace refhost
