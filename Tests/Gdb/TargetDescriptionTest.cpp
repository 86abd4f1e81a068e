// Target descriptions: a server's description with includes, the built-in ones per core family,
// and descriptions that are malformed or try to make the parser run without end.
#include "Host/Gdb/Gdb.h"

#include <gtest/gtest.h>

#include <map>

using namespace refhost;

namespace {

// What QEMU serves for a Cortex-M3, in shape: a target document that includes the core feature,
// and a feature of system registers without numbers of its own.
const std::map<std::string, std::string> ServerDocuments = {
    {"target.xml", R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target><architecture>arm</architecture>
<!-- the core first -->
<xi:include href="arm-m-profile.xml"/><xi:include href='system.xml'/></target>)"},
    {"arm-m-profile.xml", R"(<?xml version="1.0"?>
<!DOCTYPE feature SYSTEM "gdb-target.dtd">
<feature name="org.gnu.gdb.arm.m-profile">
<reg name="r0" bitsize="32"/><reg name="r1" bitsize="32"/><reg name="r2" bitsize="32"/>
<reg name="r3" bitsize="32"/><reg name="r4" bitsize="32"/><reg name="r5" bitsize="32"/>
<reg name="r6" bitsize="32"/><reg name="r7" bitsize="32"/><reg name="r8" bitsize="32"/>
<reg name="r9" bitsize="32"/><reg name="r10" bitsize="32"/><reg name="r11" bitsize="32"/>
<reg name="r12" bitsize="32"/><reg name="sp" bitsize="32" type="data_ptr"/>
<reg name="lr" bitsize="32"/><reg name="pc" bitsize="32" type="code_ptr"/>
<reg name="xpsr" bitsize="32" regnum="25"/>
</feature>)"},
    {"system.xml", R"(<?xml version="1.0"?>
<feature name="org.gnu.gdb.arm.m-system">
  <flags id="ctl" size="4"><field name="nPRIV" start="0" end="0"/></flags>
  <reg name="msp" bitsize="32" type="data_ptr" group="system"/>
  <reg name="psp" bitsize="32" type="data_ptr" group="system"/>
  <reg name="primask" bitsize="32" group="system"/>
</feature>)"},
};

// The returned reader holds its own copy of the map, so it stays usable after a temporary argument
// such as ReaderOf({}) is gone. An unknown name gives nullopt and a fixed reason, which the tests
// below look for in the errors of their callers.
DescriptionReader ReaderOf(const std::map<std::string, std::string>& Documents) {
    return [Documents](const std::string& Name, std::string* Error) -> std::optional<std::string> {
        auto Found = Documents.find(Name);
        if (Found == Documents.end()) {
            *Error = "no such annex";
            return std::nullopt;
        }
        return Found->second;
    };
}

} // namespace

TEST(TargetDescription, IncludesAreResolvedAndNumbersContinueAcrossDocuments) {
    std::string Error;
    auto D = ParseTargetDescription(ServerDocuments.at("target.xml"), ReaderOf(ServerDocuments), &Error);
    ASSERT_TRUE(D) << Error;
    EXPECT_EQ(D->Architecture, "arm");
    EXPECT_EQ(D->Features,
              (std::vector<std::string>{"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.m-system"}));
    // 17 registers from the core document and 3 from the system one, in the order of the includes.
    ASSERT_EQ(D->Registers.size(), 20u);
    struct Row {
        const char* Name;
        uint32_t RegNum, Offset;
        const char* Type;
        const char* Group;
        const char* Feature;
    };
    // Offsets add up the sizes of the registers before, in document order, and do not follow the
    // numbers. xpsr is the 17th register, so it sits at 16 * 4 = 64 despite its number 25. msp has
    // no regnum and takes 25 + 1 = 26 at offset 68; primask, two further on, gets 28 and 76. The
    // row "SP" checks that names are found whatever their case, and "int" is the type of a
    // register that states none.
    for (const Row& R : {Row{"r0", 0, 0, "int", "", "org.gnu.gdb.arm.m-profile"},
                         Row{"SP", 13, 52, "data_ptr", "", "org.gnu.gdb.arm.m-profile"},
                         Row{"pc", 15, 60, "code_ptr", "", "org.gnu.gdb.arm.m-profile"},
                         // The gap 16-24 takes no room in a g reply.
                         Row{"xpsr", 25, 64, "int", "", "org.gnu.gdb.arm.m-profile"},
                         Row{"msp", 26, 68, "data_ptr", "system", "org.gnu.gdb.arm.m-system"},
                         Row{"primask", 28, 76, "int", "system", "org.gnu.gdb.arm.m-system"}}) {
        const TargetRegister* Reg = D->Find(R.Name);
        ASSERT_NE(Reg, nullptr) << R.Name;
        EXPECT_EQ(Reg->RegNum, R.RegNum) << R.Name;
        EXPECT_EQ(Reg->BitSize, 32u) << R.Name;
        EXPECT_EQ(Reg->Offset, R.Offset) << R.Name;
        EXPECT_EQ(Reg->Type, R.Type) << R.Name;
        EXPECT_EQ(Reg->Group, R.Group) << R.Name;
        EXPECT_EQ(Reg->Feature, R.Feature) << R.Name;
        // Compares pointers: looking up by name and by number must lead to the same entry, not to
        // two equal ones.
        EXPECT_EQ(D->FindNumber(R.RegNum), Reg) << R.Name;
    }
    // A number inside the gap belongs to no register and gives null, not the nearest neighbour.
    EXPECT_EQ(D->FindNumber(16), nullptr);
    EXPECT_EQ(D->Find("s0"), nullptr);
    // 20 registers of 4 bytes each; the unused numbers add nothing.
    EXPECT_EQ(D->RegisterBytes(), 80u);
}

TEST(TargetDescription, OneReadingGivesTheRegistersAndTheDocumentsAsRead) {
    std::string Error;
    // The caller names no document: the reading starts at target.xml and follows the includes
    // through the same reader. Each text is kept unchanged under its own name, so the result
    // equals the whole map, with the include elements still in place.
    auto Layout = ReadRegisterLayout(ReaderOf(ServerDocuments), &Error);
    ASSERT_TRUE(Layout) << Error;
    EXPECT_EQ(Layout->Documents, ServerDocuments);
    ASSERT_NE(Layout->Description.Find("primask"), nullptr);
    EXPECT_EQ(Layout->Description.Find("primask")->RegNum, 28u);
    // No target.xml: the reader's own reason.
    EXPECT_FALSE(ReadRegisterLayout(ReaderOf({}), &Error));
    // The whole text is compared, so the reader's reason has to come through with nothing put in
    // front of it.
    EXPECT_EQ(Error, "no such annex");
}

TEST(TargetDescription, BuiltinFamiliesNumberRegistersAsStockGdbDoes) {
    struct Row {
        CoreFamily Family;
        const char* CoreFeature;
        const char* Status; // xpsr or cpsr, number 25
        int Doubles;        // d0 from 26 on, then fpscr
    };
    for (const Row& R : {Row{CoreFamily::MProfile, "org.gnu.gdb.arm.m-profile", "xpsr", 0},
                         Row{CoreFamily::MProfileFpu, "org.gnu.gdb.arm.m-profile", "xpsr", 16},
                         Row{CoreFamily::AProfile, "org.gnu.gdb.arm.core", "cpsr", 32},
                         Row{CoreFamily::Arm, "org.gnu.gdb.arm.core", "cpsr", 0}}) {
        SCOPED_TRACE(R.CoreFeature + std::string(" ") + std::to_string(R.Doubles));
        // The text served to GDB is self-contained and parses to the same description.
        std::string Error;
        // The null reader makes any include an error, so a successful parse proves that the text
        // needs no other document.
        auto Parsed = ParseTargetDescription(BuiltinDescriptionXml(R.Family), nullptr, &Error);
        ASSERT_TRUE(Parsed) << Error;
        const TargetDescription& D = BuiltinDescription(R.Family);
        ASSERT_EQ(Parsed->Registers.size(), D.Registers.size());
        EXPECT_EQ(D.Architecture, "arm");
        EXPECT_TRUE(D.HasFeature(R.CoreFeature));
        EXPECT_EQ(D.HasFeature("org.gnu.gdb.arm.vfp"), R.Doubles > 0);
        // 16 core registers and the status register make 17. With doubles, fpscr comes on top: 17
        // + 16 + 1 = 34 for MProfileFpu and 17 + 32 + 1 = 50 for AProfile.
        ASSERT_EQ(D.Registers.size(), 17u + (R.Doubles ? R.Doubles + 1 : 0));
        // Here the index in the list equals the register number, which the direct accesses to
        // entries 13 and 15 below depend on.
        for (uint32_t I = 0; I < 16; ++I) {
            EXPECT_EQ(D.Registers[I].RegNum, I);
            EXPECT_EQ(D.Registers[I].BitSize, 32u);
        }
        EXPECT_EQ(D.Registers[13].Name, "sp");
        EXPECT_EQ(D.Registers[15].Name, "pc");
        ASSERT_NE(D.Find(R.Status), nullptr);
        EXPECT_EQ(D.Find(R.Status)->RegNum, 25u);
        for (int I = 0; I < R.Doubles; ++I) {
            const TargetRegister* Reg = D.Find("d" + std::to_string(I));
            ASSERT_NE(Reg, nullptr);
            EXPECT_EQ(Reg->RegNum, 26u + I);
            EXPECT_EQ(Reg->BitSize, 64u);
            EXPECT_EQ(Reg->Type, "ieee_double");
        }
        const TargetRegister* Fpscr = D.Find("fpscr");
        EXPECT_EQ(Fpscr != nullptr, R.Doubles > 0);
        if (Fpscr) {
            // fpscr follows the last double directly: 26 + 16 = 42, or 26 + 32 = 58.
            EXPECT_EQ(Fpscr->RegNum, 26u + R.Doubles);
        }
        // The first double past the end must be missing: d16 after 16 of them, d0 where the family
        // has none.
        EXPECT_EQ(D.Find("d" + std::to_string(R.Doubles)), nullptr);
    }
}

TEST(TargetDescription, CoreNamesMapToTheirFamily) {
    struct Row {
        const char* Core;
        std::optional<CoreFamily> Family;
    };
    // Cores whose floating point unit is optional, such as the Cortex-M4 and Cortex-M33, map to
    // the family with the unit even when the name does not say so. A name of no known family, the
    // empty one included, gives nullopt instead of a default.
    for (const Row& R :
         {Row{"Cortex-M0", CoreFamily::MProfile}, Row{"Cortex-M0+", CoreFamily::MProfile},
          Row{"Cortex-M1", CoreFamily::MProfile}, Row{"Cortex-M3", CoreFamily::MProfile},
          Row{"Cortex-M23", CoreFamily::MProfile}, Row{"Cortex-M4", CoreFamily::MProfileFpu},
          Row{"Cortex-M4F", CoreFamily::MProfileFpu}, Row{"Cortex-M7", CoreFamily::MProfileFpu},
          Row{"Cortex-M33", CoreFamily::MProfileFpu}, Row{"Cortex-A9", CoreFamily::AProfile},
          Row{"Cortex-A53", CoreFamily::AProfile}, Row{"ARM7TDMI", CoreFamily::Arm},
          Row{"ARM9", CoreFamily::Arm}, Row{"ARM10", CoreFamily::Arm}, Row{"RISC-V", std::nullopt},
          Row{"", std::nullopt}})
        EXPECT_EQ(FamilyOfCore(R.Core), R.Family) << R.Core;
}

TEST(TargetDescription, DoubleRegistersNameTheirSinglePairs) {
    struct Row {
        const char* Double;
        const char* Low; // null: no pair
        const char* High;
    };
    // Double n covers singles 2n and 2n + 1, so d7 is s14 and s15. The singles end at s31, which
    // leaves d16 and above without a pair. The number must be plain decimal: "d" has none, "dx" is
    // not one, and "d01" is refused for its leading zero.
    for (const Row& R :
         {Row{"d0", "s0", "s1"}, Row{"D7", "s14", "s15"}, Row{"d15", "s30", "s31"},
          Row{"d16", nullptr, nullptr}, Row{"d", nullptr, nullptr}, Row{"d01", nullptr, nullptr},
          Row{"s3", nullptr, nullptr}, Row{"dx", nullptr, nullptr}}) {
        std::string Low, High;
        // The return value alone says whether there is a pair; the two strings are looked at only
        // when it is true.
        ASSERT_EQ(SinglesOfDouble(R.Double, &Low, &High), R.Low != nullptr) << R.Double;
        if (R.Low) {
            EXPECT_EQ(Low, R.Low);
            EXPECT_EQ(High, R.High);
        }
    }
}

TEST(TargetDescription, MalformedOrRunawayDescriptionsAreRefusedWithAReason) {
    // Documents for the include rows. self.xml includes itself, so only the limit on nesting ends
    // it; broken.xml stops inside a tag, to show that the error names the included document at
    // fault.
    std::map<std::string, std::string> Docs = {
        {"self.xml", R"(<feature name="x"><xi:include href="self.xml"/></feature>)"},
        {"broken.xml", R"(<feature name="x"><reg name="r0" bitsize="32")"},
    };
    std::string Many = "<target>";
    // Counts up to and including the limit, which makes one register too many: r0 to r1024 are
    // 1025 against a limit of 1024.
    for (size_t I = 0; I <= MaxDescriptionRegisters; ++I)
        Many += "<reg name=\"r" + std::to_string(I) + "\" bitsize=\"32\"/>";
    Many += "</target>";
    struct Row {
        std::string Xml;
        const char* Reason;
    };
    // Each row has one defect and a fragment of the message expected for it. In the last row the
    // spaces alone fill the permitted size, and the 17 characters of the two tags push it over.
    const Row Rows[] = {
        {"", "no <target>"},
        {"<html></html>", "the root is <html>"},
        {"<target><reg name=\"r0\" bitsize=\"32\"/>", "<target> is not closed"},
        {"<target></feature>", "closes nothing"},
        {"<target><reg name=\"r0\" bitsize=\"32\"", "unterminated tag"},
        {"<target><reg name=\"r0\" bitsize=32/></target>", "without quotes"},
        {"<target><reg bitsize=\"32\"/></target>", "without a name"},
        {"<target><reg name=\"r0\"/></target>", "r0 has no usable bitsize"},
        {"<target><reg name=\"r0\" bitsize=\"0\"/></target>", "r0 has no usable bitsize"},
        {"<target><reg name=\"q0\" bitsize=\"99999\"/></target>", "q0 has no usable bitsize"},
        {"<target><reg name=\"r0\" bitsize=\"32\" regnum=\"-1\"/></target>", "malformed regnum"},
        {"<target><reg name=\"a\" bitsize=\"32\" regnum=\"3\"/><reg name=\"b\" bitsize=\"32\" regnum=\"3\"/>"
         "</target>",
         "a and b share the number 3"},
        {"<target><reg name=\"&bogus;\" bitsize=\"32\"/></target>", "unknown entity"},
        {"<target><!-- no end </target>", "no \"-->\""},
        {"<target><xi:include href=\"missing.xml\"/></target>",
         "cannot read the included missing.xml: no such annex"},
        {"<target><xi:include href=\"self.xml\"/></target>", "nested too deep"},
        {"<target><xi:include href=\"broken.xml\"/></target>", "broken.xml: unterminated tag"},
        {"<target><xi:include/></target>", "without href"},
        {"<target><", "malformed tag"},
        {Many, "more than 1024 registers"},
        {"<target>" + std::string(MaxDescriptionBytes, ' ') + "</target>", "larger than"},
    };
    for (const Row& R : Rows) {
        std::string Error;
        // The text is cut to 80 characters in failure messages because the last two rows are very
        // long.
        EXPECT_FALSE(ParseTargetDescription(R.Xml, ReaderOf(Docs), &Error)) << R.Xml.substr(0, 80);
        EXPECT_NE(Error.find(R.Reason), std::string::npos) << R.Xml.substr(0, 80) << " -> " << Error;
        // Every refusal starts with the same prefix, also when the cause lies in an included
        // document, so a caller can show the message as it stands.
        EXPECT_EQ(Error.rfind("target description: ", 0), 0u) << Error;
    }
    // Without a reader an include cannot be followed.
    std::string Error;
    // A null reader is allowed as long as nothing is included; an include then fails with an error
    // naming the document that was wanted.
    EXPECT_FALSE(ParseTargetDescription("<target><xi:include href=\"a.xml\"/></target>", nullptr, &Error));
    EXPECT_NE(Error.find("a.xml"), std::string::npos) << Error;
}

TEST(TargetDescription, EntitiesCdataAndDeepNestingOfIgnoredElements) {
    std::string Nested;
    for (int I = 0; I < 100; ++I)
        Nested += "<union id=\"u\">";
    std::string Error;
    // None of the 100 elements is closed, yet the error must be about depth: the limit has to
    // strike on the way down, before the end of the text is reached. It counts elements that
    // define no registers too.
    EXPECT_FALSE(ParseTargetDescription("<target>" + Nested, nullptr, &Error));
    EXPECT_NE(Error.find("nested deeper"), std::string::npos) << Error;

    // Covers the spellings a server may use: CDATA as element text, single and double quotes,
    // named entities and a character number. &#x2e; is a full stop, so the feature name becomes
    // "a&b.".
    auto D = ParseTargetDescription(
        "<target><architecture><![CDATA[arm]]></architecture><feature name=\"a&amp;b&#x2e;\">"
        "<vector id=\"v\" type=\"uint8\" count=\"4\"/><reg name='r&lt;0&gt;' bitsize='64' regnum='7'/>"
        "<reg name=\"next\" bitsize=\"8\"/></feature></target>",
        nullptr, &Error);
    ASSERT_TRUE(D) << Error;
    EXPECT_EQ(D->Architecture, "arm");
    EXPECT_EQ(D->Features, std::vector<std::string>{"a&b."});
    // The vector type inside the feature is passed over and adds no register.
    ASSERT_EQ(D->Registers.size(), 2u);
    EXPECT_EQ(D->Registers[0].Name, "r<0>");
    EXPECT_EQ(D->Registers[0].RegNum, 7u);
    // No regnum of its own, so it continues from the explicit 7 before it.
    EXPECT_EQ(D->Registers[1].RegNum, 8u);
    // The offset is 8 because the register before is 64 bits, or 8 bytes, wide; that it equals the
    // register number is a coincidence.
    EXPECT_EQ(D->Registers[1].Offset, 8u);
}
