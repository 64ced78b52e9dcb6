// The answers file and the wizard run over it.
#include "wizard/AnswersFile.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "platform/winerror.h"

#include "wizard/WizardKeys.h"
#include "wizard/WizardLayout.h"
#include "wizard/WizardText.h"

namespace wizard {
namespace {

constexpr char kCheckBox[] = "CHECK_VRN_SSI";
constexpr char kLaunchButton[] = "BT_SO_LAUNCH_SERVICE_OBLIGATION";
constexpr int kMaxSteps = 32;

bool IsTextControl(std::string_view name) {
    const auto& names = UserControl1::TextControls();
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<int> OptionIndex(std::string_view group, std::string_view value) {
    auto it = UserControl1::OptionGroups().find(group);
    if (it == UserControl1::OptionGroups().end() || value.size() != 1 || value[0] < '0' ||
        value[0] > '9')
        return std::nullopt;
    int index = value[0] - '0';
    const std::vector<int>& indices = it->second;
    if (std::find(indices.begin(), indices.end(), index) == indices.end()) return std::nullopt;
    return index;
}

void Print(const std::vector<MessageBox>& boxes, std::ostream& out) {
    for (const MessageBox& box : boxes) out << MessageLine(box) << '\n';
    out.flush();
}

}  // namespace

std::string MessageLine(const MessageBox& box) {
    return (box.title.empty() ? std::string(kProgramTitle) : box.title) + ": " + box.text;
}

std::optional<std::vector<Answer>> ParseAnswers(std::string_view text, std::string& error) {
    std::vector<Answer> answers;
    // The line of each control given so far: a second one would leave the
    // run to pick one of them silently.
    std::map<std::string, int, std::less<>> given;
    int number = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        };
        if (!IsUtf8(line)) return fail("not UTF-8");
        size_t equals = line.find('=');
        if (equals == std::string_view::npos) return fail("no '=' in the line");
        Answer answer{Trim(line.substr(0, equals)), std::string(line.substr(equals + 1)), number};
        if (answer.value.size() > kMaxFieldText) return fail("the value is too long");
        if (auto first = given.find(answer.name); first != given.end())
            return fail(answer.name + " is given on line " + std::to_string(first->second) +
                        " already");
        given.emplace(answer.name, number);
        if (UserControl1::OptionGroups().count(answer.name)) {
            if (!OptionIndex(answer.name, answer.value))
                return fail("no option " + answer.value + " in " + answer.name);
        } else if (answer.name == kCheckBox) {
            if (answer.value != "0" && answer.value != "1")
                return fail(answer.name + " takes 1 or 0");
        } else if (!IsTextControl(answer.name)) {
            return fail("unknown control " + answer.name);
        }
        answers.push_back(std::move(answer));
    }
    return answers;
}

namespace {

// The machine as a run that changes nothing sees it: reads go to the real
// host; writes and the start of a program succeed without doing anything.
// The wizard reads nothing after start-up that its own writes could change.
class DryRunHost final : public WizardHost {
public:
    explicit DryRunHost(WizardHost& real) : real_(real) {}

    LONG QueryValue(uint32_t root, const std::string& subKey, const std::string& name, DWORD& type,
                    std::string& data) override {
        return real_.QueryValue(root, subKey, name, type, data);
    }
    LONG SetStringValue(uint32_t, const std::string&, const std::string&,
                        const std::string&) override {
        return ERROR_SUCCESS;
    }
    bool FileExists(const std::string& root, const std::string& relative) override {
        return real_.FileExists(root, relative);
    }
    DWORD ShutToOthers(const std::string&, const std::string&) override { return ERROR_SUCCESS; }
    std::optional<std::string> ReadFile(const std::string& root, const std::string& relative,
                                        size_t limit) override {
        return real_.ReadFile(root, relative, limit);
    }
    DWORD WriteFile(const std::string&, const std::string&, const std::string&) override {
        return ERROR_SUCCESS;
    }
    void RemoveUnfinishedWrites(const std::string&, const std::string&) override {}
    std::string ProfileString(const std::string& root, const std::string& relative,
                              const std::string& section, const std::string& key) override {
        return real_.ProfileString(root, relative, section, key);
    }
    DWORD WriteProfileString(const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&) override {
        return ERROR_SUCCESS;
    }
    std::tm LocalNow() override { return real_.LocalNow(); }
    std::optional<std::string> HostName() override { return real_.HostName(); }
    std::optional<std::string> DnsDomain() override { return real_.DnsDomain(); }
    DWORD Launch(const std::string&, const std::string&, const std::vector<std::string>&) override {
        return ERROR_SUCCESS;
    }

private:
    WizardHost& real_;
};

// The texts of `page` from the answers, each followed by its leave check;
// false (why on `err`) when one fails.
bool SetTexts(UserControl1& control, const PageLayout& page, const std::vector<Answer>& answers,
              std::ostream& out, std::ostream& err) {
    for (const LayoutItem& item : page.items) {
        if (!TakesText(item.kind)) continue;
        for (const Answer& answer : answers) {
            if (answer.name != item.name) continue;
            control.SetText(answer.name, answer.value);
            Effects left = control.LeaveField(answer.name);
            Print(left.messages, out);
            if (!left.messages.empty()) {
                err << "line " << answer.line << ": " << answer.name
                    << " does not pass its check\n";
                return false;
            }
        }
    }
    return true;
}

// The run page by page over `control`: 0 on page 9, 3 there when the
// installation did not start, 2 on a failure. `reached` gets each page
// the run shows before page 9.
int Road(UserControl1& control, const std::vector<Answer>& answers, bool serviceObligation,
         std::ostream& out, std::ostream& err, std::set<int>& reached) {
    Print(control.Show().messages, out);
    if (serviceObligation) control.ShowServiceObligationPage();
    bool installationStarted = true;
    for (int step = 0; step < kMaxSteps; ++step) {
        const int page = control.Page();
        reached.insert(page);
        if (page == 9) {
            if (installationStarted) return 0;
            err << "the service installation did not start\n";
            return 3;
        }
        const PageLayout* layout = FindPage(page);
        if (!SetTexts(control, *layout, answers, out, err)) return 2;
        for (const Answer& answer : answers) {
            if (PageOfControl(answer.name) != page) continue;
            if (answer.name == kCheckBox) {
                control.SetChecked(answer.value == "1");
            } else if (auto index = OptionIndex(answer.name, answer.value)) {
                control.OptionClick(answer.name, *index);
            }
        }
        Effects pressed = control.Click(layout->forward);
        Print(pressed.messages, out);
        // The launch press shows a box exactly when the installation's
        // script is missing or did not start.
        if (std::string_view(layout->forward) == kLaunchButton && !pressed.messages.empty())
            installationStarted = false;
        if (pressed.page == page) {
            err << "page " << page << " stays after " << layout->forward << "\n";
            return 2;
        }
    }
    err << "the wizard does not reach its last page\n";
    return 2;
}

std::string NoInstallPath(const char* key) {
    return std::string("no value ") + kInstallPathValue + " in HKEY_LOCAL_MACHINE\\" + key;
}

// What kept a run over `control`, which start-up has shown, from `page`.
std::string WhyNotReached(const UserControl1& control, int page, bool serviceObligation) {
    if (serviceObligation && page < 5) return "the run starts on page 8";
    if (page == 2 && !control.TeskInstalled)
        return "the Tesk component is not installed (" + NoInstallPath(kTeskStateKey) + ")";
    if (page == 3 && !control.PlovInstalled)
        return "the Plov component is not installed (" + NoInstallPath(kPlovStateKey) + ")";
    if (page == 4 && !control.TeskInstalled && !control.PlovInstalled)
        return "neither the Tesk nor the Plov component is installed";
    if (page >= 5 && page <= 7 && !control.VrnInstalled)
        return std::string("the Vrn component is not installed (no ") + kVrnConfigIni +
               " below the Qim install path)";
    return "no page before it leads there";
}

// One line on `err` for each page the run did not reach that has answers:
// their lines, and what kept the run from the page.
void NameUnusedAnswers(const UserControl1& control, const std::vector<Answer>& answers,
                       const std::set<int>& reached, bool serviceObligation, std::ostream& err) {
    std::map<int, std::vector<int>> unused;  // the lines of each page not reached
    for (const Answer& answer : answers) {
        const int page = PageOfControl(answer.name);
        if (!reached.count(page)) unused[page].push_back(answer.line);
    }
    for (const auto& [page, lines] : unused) {
        err << (lines.size() == 1 ? "line " : "lines ");
        for (size_t i = 0; i < lines.size(); ++i) err << (i ? ", " : "") << lines[i];
        err << ": not used, as page " << page
            << " is not reached: " << WhyNotReached(control, page, serviceObligation) << "\n";
    }
}

}  // namespace

int RunAnswers(WizardHost& host, const std::vector<Answer>& answers, bool serviceObligation,
               std::ostream& out, std::ostream& err) {
    // First the whole run over a host that changes nothing: an answer that
    // fails on any page ends the run before the first page writes.
    {
        DryRunHost dryRun(host);
        UserControl1 control(dryRun);
        std::ostringstream printed;
        std::ostringstream why;
        std::set<int> reached;
        const int status = Road(control, answers, serviceObligation, printed, why, reached);
        // Without the Qim install path the settings files have no place:
        // the run would store page 1's answers alone.
        if (control.InstallRoot.empty()) {
            out << printed.str() << std::flush;
            err << "the Qim install path is not set (" << kInstallPathValue
                << " of HKEY_LOCAL_MACHINE\\" << kQimStateKey
                << " is missing or empty): nothing is written\n";
            return 2;
        }
        if (status == 2) {
            out << printed.str() << std::flush;
            err << why.str();
            return 2;
        }
        NameUnusedAnswers(control, answers, reached, serviceObligation, err);
    }
    UserControl1 control(host);
    std::set<int> reached;
    return Road(control, answers, serviceObligation, out, err, reached);
}

}  // namespace wizard
