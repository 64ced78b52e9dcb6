#!/usr/bin/python3
"""NorbaNew's page in headless chromium: checks, dialogs and the whole road to page 9.

Usage: NorbaNewBrowser_test.py NORBANEW WIZARD_REGISTRY TESTDATA_DIR
Exit status 0 on success, 1 on failure, 77 (skipped) when no browser,
driver or selenium is installed.
"""
import html
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SKIP = 77

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(SKIP)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    print("skipped: chromium or chromium-driver is not installed")
    sys.exit(SKIP)

NORBANEW, REGISTRY, TESTDATA = sys.argv[1:4]

# How long the test waits for the browser or a program to do what it
# should: a bound against a hang, generous for a busy machine (each wait ends
# as soon as what it waits for is there).
WAIT = 120


def golden(name):
    with open(os.path.join(TESTDATA, name), "rb") as f:
        return f.read().decode()


def read(path):
    with open(path, "rb") as f:
        return f.read().decode()


def with_date_of(expected, actual, label):
    found = re.search(label + "[^\r]*", actual)
    return re.sub(label + "[^\r]*", found.group(0), expected) if found else expected


class Page:
    """The browser on NorbaNew's page."""

    def __init__(self, driver):
        self.d = driver

    def number(self):
        try:
            return int(self.d.find_element(By.ID, "wizard").get_attribute("data-page"))
        except (StaleElementReferenceException, Exception):
            return 0

    def wait_page(self, page):
        WebDriverWait(self.d, WAIT).until(lambda d: self.number() == page)
        WebDriverWait(self.d, WAIT).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def set(self, control, text):
        field = self.d.find_element(By.ID, control)
        field.clear()
        field.send_keys(text)

    def fill(self, control, text):
        """Puts a long text into a field at once, as a paste does."""
        field = self.d.find_element(By.ID, control)
        field.click()
        self.d.execute_script("arguments[0].value = arguments[1];", field, text)

    def value(self, control):
        return self.d.find_element(By.ID, control).get_attribute("value")

    def focused(self):
        """The id of the element with the focus, read in one step: an element
        fetched first and asked for its id after could be gone by then (a
        message box that closes takes its button with it)."""
        return self.d.execute_script(
            "return document.activeElement ? document.activeElement.id : null;")

    def leave(self):
        self.d.find_element(By.TAG_NAME, "legend").click()

    def dialog(self, escape=False):
        """Waits for the message box; returns (title, text) and presses OK, or
        Escape, which closes it the same way. A press whose answer brings
        boxes loads the page again once they close: the box that the wait
        found may be gone with its page the next moment, and is looked for
        again."""
        box = WebDriverWait(self.d, WAIT,
                            ignored_exceptions=[StaleElementReferenceException]).until(
            lambda d: d.find_element(By.ID, "box") if d.find_element(By.ID, "box")
            .get_attribute("open") is not None else False)
        shown = (self.d.find_element(By.ID, "box-title").text,
                 self.d.find_element(By.ID, "box-text").text)
        if escape:
            self.d.switch_to.active_element.send_keys(Keys.ESCAPE)
            WebDriverWait(self.d, WAIT).until(lambda d: d.execute_script(
                "const box = document.getElementById('box'); return !box || !box.open;"))
        else:
            box.find_element(By.ID, "box-ok").click()
        return shown

    def wait_focus(self, control):
        WebDriverWait(self.d, WAIT).until(lambda d: self.focused() == control,
                                        "the focus is not in " + control)

    def mark(self):
        self.d.execute_script("window.__before = true;")

    def reloading(self, action):
        """Runs an action that makes the page load again, and waits for it."""
        self.mark()
        action()
        self.wait_reloaded()

    def wait_reloaded(self):
        WebDriverWait(self.d, WAIT).until(
            lambda d: d.execute_script("return document.readyState === 'complete' && "
                                       "!window.__before && !!document.getElementById('wizard')"))

    def dropped(self, seconds=2):
        """After a press whose field check failed: true when, for `seconds`, no
        further message box opens and the page does not load again."""
        end = time.time() + seconds
        while time.time() < end:
            if self.d.execute_script(
                    "return !window.__before || document.getElementById('box').open"):
                return False
            time.sleep(0.05)
        return True

    def posted_events(self):
        """The kinds of the events the page posted since the last call, from the
        browser's network log."""
        kinds = []
        for entry in self.d.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") != "Network.requestWillBeSent":
                continue
            request = message["params"]["request"]
            if request["url"].endswith("/event") and request.get("method") == "POST":
                form = urllib.parse.parse_qs(request.get("postData", ""))
                kinds += form.get("event", ["?"])
        return kinds

    def slow_posts(self):
        """Makes each event of the page take a second on its way, as on a busy
        machine, and counts the answers that have come back."""
        self.d.execute_script("""
            window.__answers = 0;
            const real = window.fetch;
            window.__realFetch = real;
            window.fetch = (...args) => new Promise((done) => setTimeout(done, 1000))
                .then(() => real(...args))
                .then((answer) => { window.__answers++; return answer; });""")

    def fast_posts(self):
        self.d.execute_script("window.fetch = window.__realFetch;")

    def left_while_busy_is_checked_as_left(self, busy, control, text):
        """Leaves the field that has the focus and `busy` (events on their way),
        then `control` empty, then puts a text into `control` that its check
        refuses: the event of leaving it carries the empty text it held, so no
        message comes."""
        self.slow_posts()
        self.d.find_element(By.ID, busy).click()
        self.d.find_element(By.ID, control).click()
        self.leave()
        self.d.execute_script("arguments[0].value = arguments[1];",
                              self.d.find_element(By.ID, control), text)
        WebDriverWait(self.d, WAIT).until(
            lambda d: d.execute_script("return window.__answers") >= 3)
        check(self.dropped(1), "leaving the field was checked with a text typed after it")
        self.fast_posts()
        self.d.execute_script("arguments[0].value = '';", self.d.find_element(By.ID, control))

    def comma_then_press(self, control, text, button, message):
        """Types a comma into a field and presses the button at once, as a person
        does: the field's message, and the press is dropped, not posted."""
        self.set(control, text)
        self.posted_events()
        self.mark()
        self.d.find_element(By.ID, button).click()
        shown = self.dialog()
        check(shown == ("Information", message), "comma dialog: %r" % (shown,))
        check(self.dropped(), "the press after the failed check is dropped")
        posted = self.posted_events()
        check("click" not in posted, "the page posted the dropped press: %r" % (posted,))
        self.wait_focus(control)

    def press(self, button, page, focus=None):
        """Presses a button that leads to `page`; `focus` is the field that then
        has the focus, the page's first."""
        self.reloading(lambda: self.d.find_element(By.ID, button).click())
        self.wait_page(page)
        if focus:
            self.wait_focus(focus)

    def option(self, control, index):
        button = self.d.find_element(By.ID, f"{control}-{index}")
        if not button.is_selected():
            self.reloading(button.click)


def network_faults(driver):
    """What the browser's network log holds of the page's events answered
    other than 200 and 422, and of requests that failed, since it was last
    read: the cause of a box the test did not expect."""
    faults = []
    try:
        entries = driver.get_log("performance")
    except Exception as e:
        return ["the network log could not be read: %s" % e]
    for entry in entries:
        message = json.loads(entry["message"])["message"]
        params = message.get("params", {})
        if message.get("method") == "Network.responseReceived":
            answer = params["response"]
            if "/event" in answer["url"] and answer["status"] not in (200, 422):
                faults.append("%s %s (connection reused: %s)" % (
                    answer["status"], answer["url"], answer.get("connectionReused")))
        elif message.get("method") == "Network.loadingFailed":
            faults.append("failed: %s" % params.get("errorText"))
    return faults


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def foreign_page(framed):
    """A page that another local user serves on another port of 127.0.0.1,
    framing the address `framed`: the server, and the Cookie headers the
    browser sends it."""
    cookies = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            cookies.append(self.headers.get("Cookie", ""))
            body = ('<!DOCTYPE html><title>elsewhere</title><iframe id="framed" src="%s">'
                    '</iframe>' % html.escape(framed)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, cookies


def main():
    top = tempfile.mkdtemp(prefix="norbanew-browser-")
    proc = None
    driver = None
    try:
        state = os.path.join(top, "state")
        os.mkdir(state, 0o700)
        env = dict(os.environ, TAVRO_PLATFORM_DIR=state)
        tree = os.path.join(top, "Qim Root") + "/"
        for d in ("specific/tavro/config", "common/vrn", "common/bin"):
            os.makedirs(tree + d)
        with open(tree + "common/vrn/vrn_config.INI", "wb") as f:
            f.write(golden("vrn_config.before.INI").encode())
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # No look-up or connection beyond the page's own address: the browser's
        # background services (autofill, updates, safe browsing) stay quiet.
        for arg in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-quic", "--no-first-run", "--no-proxy-server",
                    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE ::1",
                    "--user-data-dir=" + os.path.join(top, "profile")):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        driver.set_page_load_timeout(WAIT)
        page = Page(driver)

        # Without the Qim install path, start-up's message shows on the page.
        proc = subprocess.Popen([NORBANEW, "--idle", "120"], env=env, stdout=subprocess.PIPE,
                                text=True)
        printed = proc.stdout.readline().strip()
        check(printed == "NorbaNew: TARGETDIR not found", "start-up line: " + printed)
        first_url = proc.stdout.readline().strip()
        # An address without the token, or with another, gets a page that
        # says which address to use.
        base = first_url.split("?")[0]
        for address in (base, base + "?token=0123", base + "app.js"):
            driver.get(address)
            text = driver.find_element(By.ID, "address").text
            check("Use the address that NorbaNew printed when it started: it begins " + base +
                  "?token=" in text, "address page of %s: %r" % (address, text))
        driver.get(first_url)
        page.wait_page(1)
        shown = page.dialog(escape=True)
        check(shown == ("NorbaNew", "TARGETDIR not found"), "start-up dialog: %r" % (shown,))
        page.wait_focus("TXT_UI_USER_NAME")
        # Once the process has gone, Enter in a field says so instead of
        # doing nothing, and the page takes no more input.
        proc.kill()
        proc.wait(timeout=WAIT)
        driver.switch_to.active_element.send_keys("x", Keys.ENTER)
        shown = page.dialog()
        check(shown == ("NorbaNew", "NorbaNew has ended, so this page can change nothing more. "
                        "Run NorbaNew again and open the address it prints."),
              "ended process: %r" % (shown,))
        check(driver.find_element(By.ID, "ended").text == shown[1], "the page says so")
        WebDriverWait(driver, WAIT).until(
            lambda d: not d.find_element(By.ID, "TXT_UI_COMPANY_NAME").is_enabled())

        for key, value in (("QIM", tree), ("TESK", "C:\\Tesk\\"), ("PLOV", "C:\\Plov\\")):
            subprocess.run([REGISTRY, "set", "SOFTWARE\\ZM\\InstallState\\" + key, "INSTALLPATH",
                            value], env=env, check=True, timeout=WAIT)
        subprocess.run([REGISTRY, "set", "SOFTWARE\\Ferrandia\\JEXlink", "Default", ""], env=env,
                       check=True, timeout=WAIT)

        proc = subprocess.Popen([NORBANEW, "--idle", "120"], env=env, stdout=subprocess.PIPE,
                                text=True)
        url = proc.stdout.readline().strip()
        check(url.startswith("http://127.0.0.1:"), "NorbaNew prints its URL: " + url)

        driver.get(url)
        page.wait_page(1)
        page.wait_focus("TXT_UI_USER_NAME")

        # A page of another port of 127.0.0.1, opened once the wizard's has
        # been: the browser hands it no token, and it cannot show the wizard
        # in a frame.
        token = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["token"][0]
        foreign, cookies = foreign_page(url)
        try:
            driver.get("http://127.0.0.1:%d/" % foreign.server_address[1])
            WebDriverWait(driver, WAIT).until(
                lambda d: d.execute_script("return document.readyState") == "complete")
            check(cookies and not any(token in c for c in cookies),
                  "the token went to another port: %r" % (cookies,))
            driver.switch_to.frame(driver.find_element(By.ID, "framed"))
            check(not driver.find_elements(By.ID, "wizard"), "another page framed the wizard")
            driver.switch_to.default_content()
        finally:
            foreign.shutdown()
            foreign.server_close()
        # The same page over IPv6: [::1] at the same port, with the same
        # token. The page's events from here on go there.
        url6 = url.replace("http://127.0.0.1:", "http://[::1]:", 1)
        check(url6.startswith("http://[::1]:"), "the address over IPv6: " + url6)
        driver.get(url6)
        page.wait_page(1)
        page.wait_focus("TXT_UI_USER_NAME")
        check(driver.current_url.startswith("http://[::1]:"), "loaded over IPv6: " +
              driver.current_url)

        check(driver.find_element(By.TAG_NAME, "legend").text == "User Information", "caption")
        for control in ("TXT_UI_USER_NAME", "TXT_UI_COMPANY_NAME", "TXT_UI_PHONE_NUMBER",
                        "TXT_UI_EMAIL", "TXT_UI_SMTP_MAIL_SERVER",
                        "TXT_UI_SYSTEM_SERIAL_NUMBER"):
            driver.find_element(By.ID, control)

        page.set("TXT_UI_COMPANY_NAME", "Acme, Ltd")
        page.leave()
        shown = page.dialog()
        check(shown == ("Information", "Please do not include comma in company name"),
              "comma dialog: %r" % (shown,))
        page.wait_focus("TXT_UI_COMPANY_NAME")

        # Enter in a field presses Next; Escape closes the check's box, the
        # page loads again, and the focus goes to the field the check names.
        page.set("TXT_UI_COMPANY_NAME", "Acme Ltd")
        page.mark()
        driver.find_element(By.ID, "TXT_UI_COMPANY_NAME").send_keys(Keys.ENTER)
        shown = page.dialog(escape=True)
        check(shown == ("Mandatory Field", "Please enter the User Name"),
              "mandatory dialog: %r" % (shown,))
        page.wait_reloaded()
        page.wait_focus("TXT_UI_USER_NAME")
        check(page.number() == 1, "page 1 stays")

        for control, text in (("TXT_UI_USER_NAME", "Ann Smith"),
                              ("TXT_UI_PHONE_NUMBER", "555 0100"),
                              ("TXT_UI_EMAIL", "ann@acme.example.com"),
                              ("TXT_UI_SMTP_MAIL_SERVER", "mail.acme.example.com"),
                              ("TXT_UI_SYSTEM_SERIAL_NUMBER", "SN-42")):
            page.set(control, text)
        page.mark()
        page.left_while_busy_is_checked_as_left("TXT_UI_PHONE_NUMBER", "TXT_UI_COMPANY_NAME",
                                                "Acme, Ltd")
        page.comma_then_press("TXT_UI_COMPANY_NAME", "Acme, Ltd", "BT_UI_SUBMIT",
                              "Please do not include comma in company name")
        dump = subprocess.run([REGISTRY, "dump"], env=env, check=True, timeout=WAIT,
                              capture_output=True, text=True).stdout
        check("norba" not in dump, "nothing stored after the dropped press:\n" + dump)
        page.set("TXT_UI_COMPANY_NAME", "Acme Ltd")
        page.press("BT_UI_SUBMIT", 2, "TXT_SERVER")
        check(driver.find_element(By.ID, "TXT_SERVER").get_attribute("value") ==
              "mail.acme.example.com", "server filled from page 1")

        # A second tab takes the wizard back to page 1: the first tab's next
        # event is refused, says why, and the tab then shows page 1.
        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(url)
        page.wait_page(2)
        page.press("BTN_CA_CI_BACK", 1)
        driver.close()
        driver.switch_to.window(first)
        page.mark()
        driver.find_element(By.ID, "BTN_CA_CI_SUBMIT").click()
        shown = page.dialog()
        check(shown == ("NorbaNew", "The page sent a control that the wizard's current page "
                        "does not let change."), "refused event: %r" % (shown,))
        page.wait_reloaded()
        page.wait_page(1)
        page.press("BT_UI_SUBMIT", 2)

        page.set("LBL_FROM_EMAIL", "tesk@norbahost.sales.example.com")
        page.set("TXT_TO", "ops@acme.example.com")
        page.press("BTN_CA_CI_SUBMIT", 3, "TXT_PLOV_SERVER")
        page.set("TXT_PLOV_SERVER", "plov.acme.example.com")
        page.set("LBL_PLOV_FROM_EMAIL", "plov@norbahost.sales.example.com")
        page.set("TXT_PLOV_TO_EMAIL", "plov@acme.example.com")
        page.reloading(lambda: driver.switch_to.active_element.send_keys(Keys.ENTER))
        page.wait_page(4)
        page.wait_focus("TXT_CUSTOMER")

        # Every text of the profile page at its limit in two-byte characters:
        # each event is taken, and the page loads again with the texts.
        profile_texts = ("TXT_CUSTOMER", "TXT_ADDRESS", "TXT_PRIMARY_CONTACT",
                         "TXT_SECONDARY_CONTACT", "TXT_PHONE_NUMBER", "TXT_SPECIAL_INSTRUCTION",
                         "TXT_SYSTEM_TYPE", "TXT_SYSTEM_SN", "TXT_SYSTEM_NAME")
        filled_in = {control: page.value(control) for control in profile_texts}
        full = "\u00e9" * 2048
        for control in profile_texts:
            page.fill(control, full)
        page.option("OPTION_IP", 1)
        page.wait_focus("OPTION_IP-1")  # the option keeps the focus
        for control in profile_texts:
            check(page.value(control) == full, "the page kept %s at its limit" % control)
        # One byte more: leaving the field names it, hands it the focus back
        # and sends nothing.
        page.fill("TXT_ADDRESS", full + "a")
        page.posted_events()
        page.mark()
        page.leave()
        shown = page.dialog()
        check(shown == ("NorbaNew", 'The text of "Address, City, State, Country, Postal Code." '
                        "is longer than 4096 bytes."), "over the limit: %r" % (shown,))
        WebDriverWait(driver, WAIT).until(lambda d: page.focused() == "TXT_ADDRESS")
        check(page.posted_events() == [], "a text over its limit is not sent")
        page.fill("TXT_ADDRESS", filled_in.pop("TXT_ADDRESS"))  # it has the focus
        for control, text in filled_in.items():
            page.fill(control, text)

        for control, text in (("TXT_ADDRESS", "1 Main Street Springfield"),
                              ("TXT_SECONDARY_CONTACT", "Bob Jones"),
                              ("TXT_SPECIAL_INSTRUCTION", "Ring twice"),
                              ("TXT_SYSTEM_TYPE", "Calvane 9"),
                              ("TXT_SYSTEM_NAME", "calvane1")):
            page.set(control, text)
        page.option("OPTION_IP", 0)
        page.option("Notification", 0)
        page.comma_then_press("TXT_CUSTOMER", "Acme, Inc", "BT_PROFILE_NEXT",
                              "Please do not include comma")
        check(not os.path.exists(tree + "specific/tavro/config/PROFILE.TXT"),
              "no PROFILE.TXT after the dropped press")
        page.set("TXT_CUSTOMER", "Acme Ltd")
        page.press("BT_PROFILE_NEXT", 5, "TXT_VRN_CI_CUSTOMER_ACCESS_ID")

        page.set("TXT_VRN_CI_CUSTOMER_ACCESS_ID", "C-1")
        page.press("BT_VRN_CI_NEXT", 6, "TXT_VRN_TO_DBC_MAX_ARCHIVE")
        check(driver.find_element(By.ID, "TXT_VRN_TO_LC_LFO_FTP_PASSWORD").get_attribute("type")
              == "password", "the FTP password is a password field")
        page.option("OPT_VRN_TO_DBC", 0)
        page.option("OPT_VRN_TO_DBC_EO", 4)
        page.option("OPT_VRN_TO_LC_LEO", 1)  # its frame is enabled until FTP is chosen
        page.option("OPT_VRN_TO_LC", 1)
        check(driver.find_element(By.ID, "TXT_VRN_TO_LC_LEO_SERVER").is_enabled() is False,
              "local email frame disabled with FTP")
        for control, text in (("TXT_VRN_TO_DBC_MAX_ARCHIVE", "12"),
                              ("TXT_VRN_TO_DBC_EO_SERVER", "smtp.acme.example.com:25"),
                              ("TXT_VRN_TO_DBC_EO_EMAIL_ADDRESS", "vrn@acme.example.com"),
                              ("TXT_PTR_855", "ftp.acme.example.com"),
                              ("TXT_VRN_TO_LC_LFO_FTP_ADDRESS", "/upload"),
                              ("TXT_VRN_TO_LC_LFO_FTP_LOGIN", "ftpuser"),
                              ("TXT_VRN_TO_LC_LFO_FTP_PASSWORD", "p a ss")):
            page.set(control, text)
        page.press("BT_TO_NEXT", 7, "Combo_VRN_SSI_S_FREQUENCY")
        page.option("OPTION_STARTSERVICE", 0)
        for control, text in (("Combo_VRN_SSI_S_FREQUENCY", "Weekly"),
                              ("Combo_VRN_SSI_S_DAY_WEEK", " friday "),
                              ("TXT_VRN_SSI_S_DAY_MONTH", "1"),
                              ("TXT_VRN_SSI_S_TIME", "02:30:00")):
            page.set(control, text)
        page.reloading(lambda: driver.find_element(By.ID, "CHECK_VRN_SSI").click())
        page.press("BT_VRN_TO_NEXT", 9)
        check("Configuration Wizard Complete" in driver.page_source, "page 9")

        for name, path in (("NOTIFYCA.filled.TXT", "specific/tavro/config/NOTIFYCA.TXT"),
                           ("PLOVNotify.filled.TXT", "specific/tavro/config/PLOVNotify.TXT")):
            check(read(tree + path) == golden(name), name)
        profile = read(tree + "specific/tavro/config/PROFILE.TXT")
        check(profile == with_date_of(golden("PROFILE.filled.TXT"), profile, "Last Edit Date:"),
              "PROFILE.TXT")
        ini = read(tree + "common/vrn/vrn_config.INI")
        check(ini == with_date_of(golden("vrn_config.filled.INI"), ini, "InstallationTime="),
              "vrn_config.INI")
        dump = subprocess.run([REGISTRY, "dump"], env=env, check=True, timeout=WAIT,
                              capture_output=True, text=True).stdout
        expected = "".join(line + "\n" for line in sorted([
            "SOFTWARE\\Pelmar\\vantrix\\VRN\\CollectAtReboot=YES",
            "SOFTWARE\\Pelmar\\vantrix\\VRN\\StartService=YES",
            "SOFTWARE\\ZM\\vantrix\\PLOV\\Email=plov@acme.example.com",
            "SOFTWARE\\ZM\\vantrix\\TESK\\Email=ops@acme.example.com",
            "SOFTWARE\\ZM\\vantrix\\norba\\Company=Acme Ltd",
            "SOFTWARE\\ZM\\vantrix\\norba\\Email=ann@acme.example.com",
            "SOFTWARE\\ZM\\vantrix\\norba\\MailServer=mail.acme.example.com",
            "SOFTWARE\\ZM\\vantrix\\norba\\Name=Ann Smith",
            "SOFTWARE\\ZM\\vantrix\\norba\\Notification=Tazel",
            "SOFTWARE\\ZM\\vantrix\\norba\\Phone=555 0100",
            "SOFTWARE\\ZM\\vantrix\\norba\\System Serial Number=SN-42",
        ]))
        check(dump == expected, "registry values:\n" + dump)

        # Leaving page 9 sends its close: NorbaNew ends with status 0.
        driver.get("about:blank")
        try:
            status = proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "NorbaNew ends after the close of page 9: %r" % (status,))
        print("passed")
        return 0
    except Exception as e:  # every failure is reported with its reason and place
        import traceback
        traceback.print_exc()
        if driver:
            for fault in network_faults(driver):
                print("network: " + fault)
        print("failed: %s: %s" % (type(e).__name__, e))
        return 1
    finally:
        if driver:
            driver.quit()
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait(timeout=WAIT)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
