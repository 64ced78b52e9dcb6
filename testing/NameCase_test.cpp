// Names that go on the wire or into file names keep ASCII case whatever the process's locale.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jexlink/cli/JexFileName.h"
#include "jexlink/core/JexCommonRoutines.h"
#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexString.h"
#include "jexlink/core/JexVBPrintF.h"
#include "jexlink/messages/JexCatalog.h"
#include "jexlink/transport/endpoints/JexLocalIO.h"
#include "testing/support/CaseLocale.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/MessagesTestSupport.h"

namespace {

using tavro::testing::CatalogDir;
using tavro::testing::WriteList;

// The locale the process runs under: "C", or the Turkish one in a charmap.
class NameCase : public ::testing::TestWithParam<const char*> {
protected:
    // In a Turkish locale lower 'i' and upper 'I' are not each other's case pair, so each mapping
    // below turns on an i or I; where the charmap's Turkish locale cannot be set, the test is
    // skipped.
    void SetUp() override {
        const std::string charmap = GetParam();
        std::string why;
        if (charmap != "C" && !tavro::testing::UseTurkishLocale(charmap, why)) GTEST_SKIP() << why;
    }
    // Restores the C locale so that the next test starts from it.
    void TearDown() override { tavro::testing::UseCLocale(); }
};

std::string Printed(const char* format, int32_t value) {
    // The value goes in slot 1 of the argument array; the other slots stay empty.
    JexBuffer args[kJexVBPrintFArgs];
    args[1].SetLong(value);
    JexBuffer out;
    JexVBPrintF(out, format, args);
    // A null buffer gives an empty string rather than a string built from a null pointer.
    return std::string(out.Data() ? out.Data() : "", static_cast<size_t>(out.Length()));
}

// A catalog text looked up by a mnemonic spelt in lower case.
std::string CatalogText(const char* mnemonic) {
    // A one-entry catalog; the two failure strings differ, so a mismatch shows which step failed.
    CatalogDir dir;
    dir.Write("JexMsg.msg", "JexMsg::CONNFAIL \"link failure\"\n");
    if (!dir.UseTemplates({"%C.msg"})) return "no catalog path";
    JexCatalog catalog;
    if (!catalog.Lookup(mnemonic)) return "not found";
    return catalog.Text().Text();
}

struct Mapping {
    const char* name;
    std::function<std::string()> mapped;
    std::string expected;
};

TEST_P(NameCase, NamesMapInAscii) {
    const Mapping mappings[] = {
        // The key file of "cli" signing for "srv" is MD5-CLI-SRV.
        {"an access id upper-cased",
         [] { return std::string(JexString("cli").UpperCopy().Text()); }, "CLI"},
        {"a domain lower-cased",
         [] { return std::string(JexString("LIST.EXAMPLE.IT").LowerCopy().Text()); },
         "list.example.it"},
        {"a name compared without case",
         [] { return std::to_string(JexString("Jex_Mail", 0).Compare("JEX_MAIL")); }, "0"},
        {"a local domain matched without case",
         [] {
             // The domain is listed in upper case and looked up in lower case, which must still
             // match (1).
             WriteList(JexConfig::kGlobalParameters, "Local.Domain", {"LAB.IT"});
             return std::to_string(JexCheckMyDomain("lab.it"));
         },
         "1"},
        {"a Qvos node", [] { return std::string(JexFileName::qvos_node_text("nodei").Text()); },
         "NODEI"},
        {"a Qvos file name",
         [] { return std::string(JexFileName::qvos_name_text("file-i", 39).Text()); }, "FILE-I"},
        {"a local pipe's file", [] { return JexLocalIO::PipeFileName("PIPE.IN"); }, "pipe.in"},
        // A byte that is a letter only in the locale's character set.
        {"a local pipe of a non-ASCII name", [] { return JexLocalIO::PipeFileName("P\xDD"); }, ""},
        {"a catalog mnemonic", [] { return CatalogText("jexmsg::connfail"); }, "link failure"},
        {"an upper-case conversion letter", [] { return Printed("%I", 42); }, "42"},
    };
    // The mapping's name marks which one failed, since all of them run in one test.
    for (const Mapping& m : mappings) EXPECT_EQ(m.mapped(), m.expected) << m.name;
}

INSTANTIATE_TEST_SUITE_P(Locales, NameCase, ::testing::Values("C", "UTF-8", "ISO-8859-9"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             // Test names allow only letters, digits and underscores, so
                             // "ISO-8859-9" becomes "ISO_8859_9" and "UTF-8" becomes "UTF_8".
                             std::string name = param.param;
                             for (char& c : name)
                                 if (c == '-' || c == '.') c = '_';
                             return name;
                         });

}  // namespace
