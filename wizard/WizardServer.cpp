// The NorbaNew web front end: requests, their checks, the events and the page.
#include "wizard/WizardServer.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>

#include "platform/base/Ascii.h"
#include "platform/base/Host.h"
#include "wizard/AnswersFile.h"
#include "wizard/FormDecoder.h"
#include "wizard/WizardLayout.h"
#include "wizard/WizardText.h"

namespace wizard {
namespace {

constexpr size_t kMaxFields = 64;
constexpr char kCheckBox[] = "CHECK_VRN_SSI";

// Why an event is refused, as the page shows it to the person.
constexpr char kMalformed[] = "The page sent an event that NorbaNew cannot read.";
constexpr char kNotOnThePage[] =
    "The page sent a control that the wizard's current page does not let change.";
constexpr char kReadOnlyText[] =
    "The page changed a text that the wizard's current page does not let change.";
constexpr char kNotUtf8[] = "The page sent a text that is not UTF-8.";
constexpr char kBadCheckValue[] = "The page sent a value that the check box does not take.";
constexpr char kUnknownEvent[] = "The page sent an event that NorbaNew does not know.";
constexpr char kWrongType[] = "The page sent its event in a form that NorbaNew does not read.";
constexpr char kTooLarge[] = "The page sent more than NorbaNew takes in one event.";
constexpr char kEncoded[] = "The page sent a compressed request, which NorbaNew does not take.";
constexpr char kNotServed[] = "NorbaNew does not serve this request.";

static_assert(WizardServer::kMaxBody + 16 * 1024 <= PageBounds{}.requestBytes,
              "the listener takes a whole event with its head");

// The request a listener's thread serves. The HTTP code runs the routes and
// the error handler within the listener's call, on that thread: this is how
// they reach the request's connection.
struct Serving {
    const std::function<bool()>& pastRequestBytes;
    httplib::Request* request = nullptr;  // once its head is in
    bool closeAfterAnswer = false;
    bool dropped = false;  // the listener did not take it: nothing of it is applied
};
thread_local Serving* tServing = nullptr;

// The answer to the request being served closes its connection, and says
// so: the request's body is left unread, or refused.
void CloseAfterAnswer() {
    if (!tServing) return;
    tServing->closeAfterAnswer = true;
    if (httplib::Request* req = tServing->request) {
        req->headers.erase("Connection");
        req->headers.emplace("Connection", "close");
    }
}

// Why a text is refused for its length, naming the field by its label.
std::string TooLong(const std::string& name) {
    const LayoutItem* item = FindItem(name);
    return "The text of \"" + std::string(item ? item->caption : name.c_str()) +
           "\" is longer than " + std::to_string(kMaxFieldText) + " bytes.";
}

std::string RandomToken() {
    unsigned char bytes[16] = {};
    // No randomness: no safe token.
    if (platform::RandomBytes(bytes, sizeof bytes) != sizeof bytes) std::abort();
    std::string hex;
    char pair[3];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", b);
            out += code;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A caption with its access key ("&Next"): the key letter underlined.
std::string CaptionHtml(std::string_view caption, char& key) {
    std::string out;
    key = 0;
    for (size_t i = 0; i < caption.size(); ++i) {
        if (caption[i] == '&' && i + 1 < caption.size()) {
            key = caption[i + 1];
            out += "<u>" + Escape(caption.substr(i + 1, 1)) + "</u>";
            ++i;
            continue;
        }
        out += Escape(caption.substr(i, 1));
    }
    return out;
}

// Every answer: no resource from elsewhere, and no frame of another page
// (another port of 127.0.0.1 is another origin) may hold it.
void Secure(httplib::Response& res) {
    res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    Secure(res);
    res.set_content(why + "\n", "text/plain");
}

// The answer to an event: the page then shown, the focus and the message
// boxes in order.
std::string EffectsJson(int page, const Effects& effects) {
    std::string json = "{\"page\":" + std::to_string(page) +
                       ",\"focus\":" + JsonString(effects.focus) + ",\"messages\":[";
    for (size_t i = 0; i < effects.messages.size(); ++i) {
        const MessageBox& box = effects.messages[i];
        json += std::string(i ? "," : "") +
                "{\"title\":" + JsonString(box.title.empty() ? kProgramTitle : box.title) +
                ",\"text\":" + JsonString(box.text) + "}";
    }
    return json + "]}";
}

bool IsTextControl(const std::string& name) {
    const auto& names = UserControl1::TextControls();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Refuses a body that is not an event as the page sends it: of another
// type, or over the cap (a chunked body has no cap of the library's own).
// False when the body is one.
bool RefusedBody(const httplib::Request& req, httplib::Response& res) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.substr(0, type.find(';')) != WizardServer::kEventType) {
        Refuse(res, 415, kWrongType);
    } else if (req.body.size() > WizardServer::kMaxBody) {
        Refuse(res, 413, kTooLarge);
    } else {
        return false;
    }
    return true;
}

// Whether the body comes in a Content-Encoding. The HTTP library expands
// gzip, deflate and br before any handler runs, past every cap that counts
// the bytes received; the page sends its events as they stand.
bool Encoded(const httplib::Request& req) {
    constexpr std::string_view kIdentity = "identity";
    const size_t count = req.get_header_value_count("Content-Encoding");
    for (size_t i = 0; i < count; ++i) {
        const std::string value = req.get_header_value("Content-Encoding", i);
        if (!std::equal(value.begin(), value.end(), kIdentity.begin(), kIdentity.end(),
                        [](char c, char k) { return platform::AsciiLower(c) == k; }))
            return true;
    }
    return false;
}

}  // namespace

// A request without the token, or by another name than 127.0.0.1:PORT: a
// person who opened such an address gets a page that says which to use.
void WizardServer::RefuseAddress(const httplib::Request& req, httplib::Response& res) const {
    const std::string text =
        "This address does not open the NorbaNew wizard. Use the address that NorbaNew printed "
        "when it started: it begins http://127.0.0.1:" +
        std::to_string(Port()) + "/?token= and carries the token that lets the browser in.";
    if (req.method != "GET") return Refuse(res, 403, text);
    res.status = 403;
    Secure(res);
    res.set_content(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>NorbaNew</title></head><body>\n<p id=\"address\">" +
            Escape(text) + "</p>\n</body></html>\n",
        "text/html; charset=utf-8");
}

// The HTTP code of the page: its routes and its parser, which the listener
// hands each request.
class WizardServer::Http final : public httplib::Server {
public:
    using httplib::Server::process_request;
};

WizardServer::WizardServer(UserControl1& control, PageBounds bounds)
    : control_(control), bounds_(bounds), http_(std::make_unique<Http>()), token_(RandomToken()) {}

WizardServer::~WizardServer() { Stop(); }

std::string WizardServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(Port()) + "/?token=" + token_;
}

void WizardServer::ShowOnNextLoad(std::vector<MessageBox> boxes) {
    std::lock_guard lock(mutex_);
    startupBoxes_ = std::move(boxes);
}

bool WizardServer::Start(int port) {
    AddRoutes();
    listener_ = std::make_unique<PageListener>(
        bounds_, [this](httplib::Stream& stream, bool closeConnection, bool& connectionClosed,
                        const std::function<bool()>& headArrived,
                        const std::function<bool()>& pastRequestBytes) {
            Serving serving{pastRequestBytes};
            tServing = &serving;
            // A request refused on its head leaves its body unread: its
            // connection closes after the answer, which says so. One whose
            // connection was shut down before the listener took it is not
            // applied: its answer could not reach the browser, which may
            // send it again.
            bool more = http_->process_request(stream, closeConnection, connectionClosed,
                                               [&](httplib::Request& req) {
                                                   if (headHookForTest_) headHookForTest_();
                                                   serving.dropped = !headArrived();
                                                   if (serving.dropped) return;
                                                   serving.request = &req;
                                                   if (Refusal(req) != 0) CloseAfterAnswer();
                                               });
            tServing = nullptr;
            if (serving.closeAfterAnswer || serving.dropped) connectionClosed = true;
            return more && !serving.dropped;
        });
    if (!listener_->Start(port)) return false;
    std::lock_guard lock(mutex_);
    lastRequest_ = std::chrono::steady_clock::now();
    return true;
}

// The token of the address (the head's: no body has been read yet), the
// Host (127.0.0.1:PORT, or [::1]:PORT while the page listens there) and any
// Origin, which must be the Host's own. A cookie admits nothing: the
// browser would send it to every port of 127.0.0.1.
bool WizardServer::Admitted(const httplib::Request& req) const {
    const std::string port = ":" + std::to_string(Port());
    const std::string host = req.get_header_value("Host");
    const bool ownHost = host == "127.0.0.1" + port || (ListensOnIpv6() && host == "[::1]" + port);
    return req.get_param_value("token") == token_ && ownHost &&
           (!req.has_header("Origin") || req.get_header_value("Origin") == "http://" + host);
}

int WizardServer::Refusal(const httplib::Request& req) const {
    if (!Admitted(req)) return 403;
    return Encoded(req) ? 415 : 0;
}

void WizardServer::AddRoutes() {
    Http& http = *http_;
    http.set_payload_max_length(kMaxBody);
    // What the answers announce of the listener's own keep-alive bounds.
    http.set_keep_alive_max_count(bounds_.requestsPerConnection);
    http.set_keep_alive_timeout(std::max<time_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(bounds_.request).count()));
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // A request the listener dropped reads no body and runs no handler.
        if (tServing && tServing->dropped) return httplib::Server::HandlerResponse::Handled;
        const int refusal = Refusal(req);
        if (refusal == 403) RefuseAddress(req, res);
        if (refusal == 415) Refuse(res, 415, kEncoded);
        if (refusal != 0) return httplib::Server::HandlerResponse::Handled;
        std::lock_guard lock(mutex_);
        lastRequest_ = std::chrono::steady_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Get("/", [this](const httplib::Request&, httplib::Response& res) { ServePage(res); });
    http.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
        Secure(res);
        res.set_content(kPageScript, "text/javascript; charset=utf-8");
    });
    http.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
        Secure(res);
        res.set_content(kPageStyle, "text/css; charset=utf-8");
    });
    http.Post("/event", [this](const httplib::Request& req, httplib::Response& res) {
        ServeEvent(req, res);
    });
    // Answers the library makes itself (a body over the limit, a path that
    // is not served) say why as well. A body that ran past the listener's
    // request size (in chunks, whose size the head does not give) is too
    // large, whatever the library made of its failed read. A body refused
    // for its size may be left unread: its connection closes.
    http.set_error_handler(
        httplib::Server::Handler([](const httplib::Request&, httplib::Response& res) {
            if (tServing && tServing->request && tServing->pastRequestBytes())
                Refuse(res, 413, kTooLarge);
            if (res.status == 413) CloseAfterAnswer();
            if (res.body.empty())
                Refuse(res, res.status, res.status == 413 ? kTooLarge : kNotServed);
        }));
}

void WizardServer::ServePage(httplib::Response& res) {
    Secure(res);
    std::lock_guard lock(mutex_);
    res.set_content(RenderPage(focus_), "text/html; charset=utf-8");
    focus_.clear();
    startupBoxes_.clear();
}

Effects WizardServer::ChecksBeforePress(std::string_view button) {
    Effects effects{{}, {}, control_.Page()};
    const PageLayout* layout = FindPage(control_.Page());
    if (!layout || button != layout->forward) return effects;
    int skippedDepth = 0;
    for (const LayoutItem& item : layout->items) {
        using K = LayoutItem::Kind;
        if (item.kind == K::kFrameBegin &&
            (skippedDepth > 0 || !control_.Visible(item.name) || !control_.Enabled(item.name))) {
            ++skippedDepth;
        } else if (item.kind == K::kFrameEnd && skippedDepth > 0) {
            --skippedDepth;
        } else if (TakesText(item.kind) && skippedDepth == 0) {
            effects = control_.LeaveField(item.name);
            if (!effects.messages.empty()) return effects;
        }
    }
    return effects;
}

WizardServer::Shown WizardServer::ShownControl(std::string_view name, int index, Role role) const {
    using K = LayoutItem::Kind;
    // Whether a control of `kind` can be taken in the role asked for.
    auto plays = [role](K kind) {
        switch (role) {
            case Role::kAny:
                return TakesText(kind) || kind == K::kOption || kind == K::kCheck ||
                       kind == K::kButton;
            case Role::kText: return TakesText(kind);
            case Role::kOption: return kind == K::kOption;
            case Role::kCheck: return kind == K::kCheck;
            case Role::kButton: return kind == K::kButton;
        }
        return false;
    };
    const PageLayout* layout = FindPage(control_.Page());
    if (!layout) return Shown::kNot;
    int hiddenDepth = 0;
    int disabledDepth = 0;
    for (const LayoutItem& item : layout->items) {
        if (item.kind == K::kFrameBegin) {
            if (hiddenDepth > 0 || !control_.Visible(item.name)) {
                ++hiddenDepth;
            } else if (disabledDepth > 0 || !control_.Enabled(item.name)) {
                ++disabledDepth;
            }
            continue;
        }
        if (item.kind == K::kFrameEnd) {
            if (hiddenDepth > 0) {
                --hiddenDepth;
            } else if (disabledDepth > 0) {
                --disabledDepth;
            }
            continue;
        }
        if (hiddenDepth > 0 || item.name != name || !plays(item.kind)) continue;
        if (item.kind == K::kOption) {
            if (item.index != index) continue;
            // An option the control hides is not on the page at all.
            if (!control_.Visible(std::string(name) + "(" + std::to_string(index) + ")"))
                return Shown::kNot;
        }
        return disabledDepth > 0 ? Shown::kReadOnly : Shown::kEditable;
    }
    return Shown::kNot;
}

void WizardServer::ServeEvent(const httplib::Request& req, httplib::Response& res) {
    if (RefusedBody(req, res)) return;
    std::optional<FormFields> fields = DecodeForm(req.body, kMaxFields, kMaxBody);
    if (!fields) return Refuse(res, 400, kMalformed);
    std::string event, target, index, value;
    std::vector<std::pair<std::string, std::string>> texts;
    for (auto& [name, text] : *fields) {
        if (name == "event") {
            event = text;
        } else if (name == "control") {
            target = text;
        } else if (name == "index") {
            index = text;
        } else if (name == "value") {
            value = text;
        } else if (IsTextControl(name)) {
            if (text.size() > kMaxFieldText) return Refuse(res, 400, TooLong(name));
            texts.emplace_back(name, text);
        } else {
            return Refuse(res, 400, kNotOnThePage);
        }
    }
    std::lock_guard lock(mutex_);
    // Every part is checked before anything changes. A control the page
    // does not show, or shows in a disabled frame, would escape the checks
    // of its own page's presses: it is refused.
    int optionIndex = -1;
    if (event == "click") {
        if (ShownControl(target, -1, Role::kButton) != Shown::kEditable)
            return Refuse(res, 400, kNotOnThePage);
    } else if (event == "leave") {
        if (ShownControl(target, -1, Role::kText) == Shown::kNot)
            return Refuse(res, 400, kNotOnThePage);
    } else if (event == "option") {
        if (index.size() != 1 || index[0] < '0' || index[0] > '9')
            return Refuse(res, 400, kNotOnThePage);
        optionIndex = index[0] - '0';
        if (ShownControl(target, optionIndex, Role::kOption) != Shown::kEditable)
            return Refuse(res, 400, kNotOnThePage);
    } else if (event == "check") {
        if (value != "0" && value != "1") return Refuse(res, 400, kBadCheckValue);
        if (ShownControl(kCheckBox, -1, Role::kCheck) != Shown::kEditable)
            return Refuse(res, 400, kNotOnThePage);
    } else if (event != "close") {
        return Refuse(res, 400, kUnknownEvent);
    }
    for (const auto& [name, text] : texts) {
        if (!IsUtf8(text)) return Refuse(res, 400, kNotUtf8);
        const Shown shown = ShownControl(name, -1, Role::kText);
        if (shown == Shown::kNot) return Refuse(res, 400, kNotOnThePage);
        if (shown == Shown::kReadOnly && text != control_.Text(name))
            return Refuse(res, 400, kReadOnlyText);
    }
    for (const auto& [name, text] : texts) control_.SetText(name, text);

    const int pageBefore = control_.Page();
    Effects effects{{}, {}, pageBefore};
    bool refused = false;
    if (event == "click") {
        effects = ChecksBeforePress(target);
        refused = !effects.messages.empty();
        if (!refused) effects = control_.Click(target);
    }
    if (event == "leave") effects = control_.LeaveField(target);
    if (event == "option") effects = control_.OptionClick(target, optionIndex);
    if (event == "check") control_.SetChecked(value == "1");
    if (event == "close" && control_.Page() == 9) closed_ = true;
    if (control_.Page() == 9) finished_ = true;
    focus_ = effects.focus;
    // An option or the check box that reloads its page keeps the focus.
    if (focus_.empty() && control_.Page() == pageBefore) {
        if (event == "option") focus_ = target + "-" + index;
        if (event == "check") focus_ = kCheckBox;
    }
    Secure(res);
    res.set_content(EffectsJson(control_.Page(), effects), "application/json");
    if (refused) res.status = 422;
    changed_.notify_all();
}

int WizardServer::Wait(std::chrono::milliseconds idle) {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        auto deadline = lastRequest_ + idle;
        if (std::chrono::steady_clock::now() >= deadline) break;
        changed_.wait_until(lock, deadline);
    }
    bool finished = finished_;
    lock.unlock();
    Stop();
    return finished ? 0 : 1;
}

void WizardServer::Stop() {
    if (listener_) listener_->Stop();
}

// The element that has the focus when the page loads: the one an event
// handed it to, while the page lets it change; else the page's first text
// the person may change; else its forward button.
std::string WizardServer::FocusOnLoad(const std::string& focus) const {
    const PageLayout* layout = FindPage(control_.Page());
    if (!layout) return {};
    if (!focus.empty()) {
        size_t dash = focus.rfind('-');
        bool option = dash != std::string::npos && dash + 2 == focus.size();
        if (option ? ShownControl(focus.substr(0, dash), focus[dash + 1] - '0', Role::kOption) ==
                         Shown::kEditable
                   : ShownControl(focus) == Shown::kEditable)
            return focus;
    }
    for (const LayoutItem& item : layout->items) {
        if (TakesText(item.kind) && ShownControl(item.name) == Shown::kEditable) return item.name;
    }
    return layout->forward;
}

std::string WizardServer::RenderPage(const std::string& focus) const {
    const PageLayout* layout = FindPage(control_.Page());
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>NorbaNew</title><link rel=\"stylesheet\" href=\"/app.css?token=" +
        Escape(token_) + "\"><script src=\"/app.js?token=" + Escape(token_) +
        "\" defer></script></head><body>\n";
    if (!layout) return html + "</body></html>\n";
    html += "<form id=\"wizard\" data-page=\"" + std::to_string(layout->page) +
            "\" data-forward=\"" + Escape(layout->forward) + "\" data-max-text=\"" +
            std::to_string(kMaxFieldText) + "\" data-program=\"" + kProgramTitle +
            "\" autocomplete=\"off\"><fieldset class=\"page\" id=\"" + Escape(layout->frame) +
            "\"><legend>" + Escape(layout->caption) + "</legend>\n";
    const std::string focusId = FocusOnLoad(focus);
    // Frames hidden by the control are left out with what they hold.
    int hiddenDepth = 0;
    for (const LayoutItem& item : layout->items) {
        using K = LayoutItem::Kind;
        if (hiddenDepth > 0) {
            if (item.kind == K::kFrameBegin) ++hiddenDepth;
            if (item.kind == K::kFrameEnd) --hiddenDepth;
        } else if (item.kind == K::kFrameBegin && !control_.Visible(item.name)) {
            hiddenDepth = 1;
        } else {
            html += RenderItem(item, focusId);
        }
    }
    html += "</fieldset></form>\n";
    if (!startupBoxes_.empty()) {
        html += "<div id=\"startup\" hidden>";
        for (const MessageBox& box : startupBoxes_)
            html += "<p data-title=\"" + Escape(box.title.empty() ? kProgramTitle : box.title) +
                    "\">" + Escape(box.text) + "</p>";
        html += "</div>\n";
    }
    html +=
        "<dialog id=\"box\"><h2 id=\"box-title\"></h2>"
        "<p id=\"box-text\"></p><button type=\"button\" id=\"box-ok\">OK</button></dialog>\n"
        "</body></html>\n";
    return html;
}

std::string WizardServer::RenderItem(const LayoutItem& item, const std::string& focusId) const {
    using K = LayoutItem::Kind;
    const std::string name = Escape(item.name);
    const std::string autofocus = focusId == item.name ? " autofocus" : "";
    switch (item.kind) {
        case K::kFrameBegin:
            return "<fieldset id=\"" + name + "\"" +
                   (control_.Enabled(item.name) ? "" : " disabled") + "><legend>" +
                   Escape(item.caption) + "</legend>\n";
        case K::kFrameEnd: return "</fieldset>\n";
        case K::kText:
        case K::kList:
        case K::kPassword: {
            // A password field: its text is not shown, nor filled in by the
            // browser from what it keeps.
            const bool password = item.kind == K::kPassword;
            std::string html = "<div class=\"field\"><label for=\"" + name + "\">" +
                               Escape(item.caption) + "</label><input type=\"" +
                               (password ? "password\" autocomplete=\"new-password" : "text") +
                               "\" id=\"" + name + "\" name=\"" + name + "\" data-text value=\"" +
                               Escape(control_.Text(item.name)) + "\"" + autofocus;
            if (item.kind == K::kList) html += " list=\"" + name + "-choices\"";
            html += ">";
            if (item.kind == K::kList) {
                html += "<datalist id=\"" + name + "-choices\">";
                for (const char* choice : ListChoices(item.name))
                    html += "<option value=\"" + Escape(choice) + "\">";
                html += "</datalist>";
            }
            return html + "</div>\n";
        }
        case K::kLabel:
            return "<div class=\"field\"><span class=\"label\">" + Escape(item.caption) +
                   "</span><output id=\"" + name + "\">" + Escape(control_.Text(item.name)) +
                   "</output></div>\n";
        case K::kOption: {
            const std::string index = std::to_string(item.index);
            const std::string id = name + "-" + index;
            if (!control_.Visible(std::string(item.name) + "(" + index + ")")) return {};
            return "<div class=\"option\"><input type=\"radio\" id=\"" + id + "\" name=\"" + name +
                   "\" data-group=\"" + name + "\" data-index=\"" + index + "\"" +
                   (control_.Option(item.name) == item.index ? " checked" : "") +
                   (focusId == std::string(item.name) + "-" + index ? " autofocus" : "") +
                   "><label for=\"" + id + "\">" + Escape(item.caption) + "</label></div>\n";
        }
        case K::kCheck:
            return "<div class=\"option\"><input type=\"checkbox\" id=\"" + name + "\" data-check" +
                   (control_.Checked() ? " checked" : "") + autofocus + "><label for=\"" + name +
                   "\">" + Escape(item.caption) + "</label></div>\n";
        case K::kNote: return "<p class=\"note\">" + Escape(item.caption) + "</p>\n";
        case K::kButton: {
            char key = 0;
            std::string caption = CaptionHtml(control_.Text(item.name), key);
            std::string html =
                "<button type=\"button\" id=\"" + name + "\" data-button" + autofocus;
            if (key) html += " accesskey=\"" + Escape(std::string(1, key)) + "\"";
            return html + ">" + caption + "</button>\n";
        }
    }
    return {};
}

}  // namespace wizard
