// Tests of the wizard's layout table: it holds the controls the wizard takes, and the answers
// file's reference lists them as the pages show them.
#include "wizard/WizardLayout.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/support/TempDir.h"
#include "wizard/UserControl1.h"
#include "wizard/WizardText.h"

namespace wizard {
namespace {

using K = LayoutItem::Kind;

constexpr char kHeading[] = "| page | control | kind | on the page |";

std::string ListText(const LayoutItem& item) {
    std::string offers;
    bool empty = false;
    for (const char* choice : ListChoices(item.name)) {
        if (!*choice) {
            empty = true;
            continue;
        }
        offers += (offers.empty() ? "" : ", ") + std::string(choice);
    }
    return std::string(item.caption) + " (offers " + offers + (empty ? ", or empty" : "") + ")";
}

// The rows of the answers file's table: each control an answer may name,
// with its page, its kind, and the captions of its frame and of itself (an
// option group's indexes with their captions).
std::vector<std::string> AnswerRows() {
    std::vector<std::string> rows;
    for (const PageLayout& page : Pages()) {
        std::vector<std::string> frames;
        std::map<std::string, size_t> groupRows;
        for (const LayoutItem& item : page.items) {
            if (item.kind == K::kFrameBegin) frames.push_back(Trim(item.caption));
            if (item.kind == K::kFrameEnd) frames.pop_back();
            std::string where;
            for (auto frame = frames.rbegin(); frame != frames.rend() && where.empty(); ++frame)
                if (!frame->empty()) where = *frame + ": ";
            const std::string head = "| " + std::to_string(page.page) + " | `" + item.name + "` | ";
            switch (item.kind) {
                case K::kText: rows.push_back(head + "text | " + where + item.caption); break;
                case K::kPassword:
                    rows.push_back(head + "text (password) | " + where + item.caption);
                    break;
                case K::kList: rows.push_back(head + "list | " + where + ListText(item)); break;
                case K::kCheck:
                    rows.push_back(head + "check box | " + where + "`1` " + item.caption +
                                   ", `0` not");
                    break;
                case K::kOption: {
                    const std::string choice =
                        "`" + std::to_string(item.index) + "` " + item.caption;
                    auto group = groupRows.find(item.name);
                    if (group == groupRows.end()) {
                        groupRows.emplace(item.name, rows.size());
                        rows.push_back(head + "option | " + where + choice);
                    } else {
                        rows[group->second] += ", " + choice;
                    }
                    break;
                }
                default: break;
            }
        }
    }
    for (std::string& row : rows) row += " |";
    return rows;
}

// The answers file takes exactly the controls of the pages: the texts and
// the option groups with their indexes that the control knows.
TEST(WizardLayout, HoldsTheControlsTheWizardTakes) {
    std::set<std::string> texts;
    std::map<std::string, std::vector<int>> groups;
    int checkBoxes = 0;
    for (const PageLayout& page : Pages()) {
        for (const LayoutItem& item : page.items) {
            if (TakesText(item.kind)) {
                EXPECT_TRUE(texts.insert(item.name).second) << item.name;
            }
            if (item.kind == K::kOption) groups[item.name].push_back(item.index);
            if (item.kind == K::kCheck) ++checkBoxes;
            if (TakesText(item.kind) || item.kind == K::kOption || item.kind == K::kCheck) {
                EXPECT_EQ(PageOfControl(item.name), page.page) << item.name;
            }
        }
    }
    const auto& known = UserControl1::TextControls();
    EXPECT_EQ(texts, std::set<std::string>(known.begin(), known.end()));
    const auto& knownGroups = UserControl1::OptionGroups();
    EXPECT_EQ(groups,
              (std::map<std::string, std::vector<int>>(knownGroups.begin(), knownGroups.end())));
    EXPECT_EQ(checkBoxes, 1);
    EXPECT_EQ(PageOfControl("CHECK_VRN_SSI"), 7);
}

// REFERENCE.md lists the answers file's controls as the pages have them,
// and names the example file.
TEST(WizardLayout, ReferenceListsTheAnswersFilesControls) {
    const std::string reference = tavro::testing::ReadFile(WIZARD_REFERENCE);
    std::string expected;
    for (const std::string& row : AnswerRows()) expected += row + "\n";
    // The rows that follow the heading and its rule.
    std::string listed;
    size_t at = reference.find(std::string("\n") + kHeading + "\n");
    if (at != std::string::npos) at = reference.find('\n', reference.find('\n', at + 1) + 1);
    while (at != std::string::npos && at + 1 < reference.size() && reference[at + 1] == '|') {
        size_t end = reference.find('\n', at + 1);
        listed += reference.substr(at + 1, end - at);
        at = end;
    }
    EXPECT_EQ(listed, expected) << "The table as the pages have it:\n"
                                << kHeading << "\n|---|---|---|---|\n"
                                << expected;
    EXPECT_NE(reference.find("`wizard/testdata/complete.answers`"), std::string::npos);
}

}  // namespace
}  // namespace wizard
