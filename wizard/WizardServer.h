// The NorbaNew web front end: the wizard served as a page on 127.0.0.1 (and ::1).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wizard/PageListener.h"
#include "wizard/UserControl1.h"
#include "wizard/WizardLayout.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace wizard {

// Serves one wizard control to a browser on the loopback address. Every
// request must carry the token in its address (the page's, its script's,
// its style sheet's and each event's; no cookie admits anything) and the
// Host "127.0.0.1:<port>", or "[::1]:<port>" where the page listens on ::1
// too; a request with an Origin other than its Host's own is refused too
// (403). No other page may frame it. A request with a
// Content-Encoding other than identity gets 415 before its body is read,
// and its connection closes. The page posts its events to /event,
// form-encoded under its own body type kEventType (texts by control name,
// "event", "control", "index", "value"); another body type gets 415, a body
// over kMaxBody (however framed, and a request past the listener's request
// size once its head is in) 413, after which its connection closes, a text
// over kMaxFieldText 400; an unknown event, or a control
// that the current page does not show or shows in a disabled frame (a text there may only come back
// as it stands), gets 400 with the reason; none of these changes the control. A press of a page's
// forward button first runs the leave checks of the page's fields (those of its shown, enabled
// frames), as the page does when the press leaves a field: the first field
// that fails refuses the press with 422 and the check's messages and focus,
// and nothing is stored. The control's state lives here; the page only
// shows it. Handlers run on the listener's threads, one at a time; the
// listener holds connections within `bounds`. A request whose connection
// the listener shut down before taking it (its place given to a newer
// connection, or the listener stopping) is not applied: no answer to it
// could reach the browser.
class WizardServer {
public:
    // The type of the page's event bodies. The HTTP library caps bodies of
    // the usual form type at 8 KiB, far below what a page's texts may hold.
    static constexpr char kEventType[] = "application/x-norbanew-event";
    // Room for the fullest page: ten texts of kMaxFieldText bytes, each
    // byte escaped as three characters, with their names and the event.
    static constexpr size_t kMaxBody = 160 * 1024;

    explicit WizardServer(UserControl1& control, PageBounds bounds = {});
    ~WizardServer();
    WizardServer(const WizardServer&) = delete;
    WizardServer& operator=(const WizardServer&) = delete;

    // Binds 127.0.0.1:`port` (0: an ephemeral port), and [::1] at the same
    // port where it can, and starts serving; false (with errno) when
    // 127.0.0.1's port cannot be bound.
    bool Start(int port);
    int Port() const { return listener_ ? listener_->Port() : 0; }
    // Whether the page is served on [::1] too.
    bool ListensOnIpv6() const { return listener_ && listener_->ListensOnIpv6(); }
    // The page's address with its token.
    std::string Url() const;
    const std::string& Token() const { return token_; }
    // Message boxes the next load of the page shows before anything else
    // (the start-up's), once.
    void ShowOnNextLoad(std::vector<MessageBox> boxes);
    // For tests: `hook` runs on a request's thread once its head is in,
    // before the listener takes the request. Set before Start.
    void SetHeadHookForTest(std::function<void()> hook) { headHookForTest_ = std::move(hook); }

    // Waits until the page closes after page 9, or until no request came
    // for `idle`; then stops. 0 when page 9 was reached, else 1.
    int Wait(std::chrono::milliseconds idle);
    void Stop();

    // The page's HTML for the control's present state, with the boxes of
    // ShowOnNextLoad while they wait. The focus goes to the element `focus`
    // names (a field, "GROUP-index" of an option, the check box) while the
    // page lets it change, else to the page's first text field the person
    // may change, else to its forward button.
    std::string RenderPage(const std::string& focus) const;

private:
    class Http;

    bool Admitted(const httplib::Request& req) const;
    // The status that refuses a request on its head (403 not admitted, 415
    // a Content-Encoding), or 0.
    int Refusal(const httplib::Request& req) const;
    void RefuseAddress(const httplib::Request& req, httplib::Response& res) const;
    void AddRoutes();
    void ServePage(httplib::Response& res);
    void ServeEvent(const httplib::Request& req, httplib::Response& res);
    std::string FocusOnLoad(const std::string& focus) const;
    std::string RenderItem(const LayoutItem& item, const std::string& focusId) const;
    // The leave checks a press of `button` depends on: no messages when
    // the press may go on.
    Effects ChecksBeforePress(std::string_view button);
    // How the current page shows a control (a text or list field, option
    // `index` of a group, the check box or a button), taken in `role` (a
    // control of another kind under the name is not it): not at all, in a
    // disabled frame, or for the person to change. A page sends the texts it
    // shows, those in a disabled frame as they stand.
    enum class Shown { kNot, kReadOnly, kEditable };
    enum class Role { kAny, kText, kOption, kCheck, kButton };
    Shown ShownControl(std::string_view name, int index = -1, Role role = Role::kAny) const;

    UserControl1& control_;
    const PageBounds bounds_;
    std::unique_ptr<Http> http_;
    std::unique_ptr<PageListener> listener_;
    std::string token_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point lastRequest_;
    bool closed_ = false;
    bool finished_ = false;
    std::string focus_;
    std::vector<MessageBox> startupBoxes_;
    std::function<void()> headHookForTest_;
};

// The page's script and style sheet.
extern const char kPageScript[];
extern const char kPageStyle[];

}  // namespace wizard
