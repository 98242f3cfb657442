"""The example site in a real browser: headless Chromium, driven through chromedriver, fills the
forms with Japanese text and submits them by GET and by POST through lighttpd; the text the
browser renders must be the text typed, escaped markup included. Runs under Debian's python3,
which has python3-selenium."""
import os, sys
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, check_true, finish, lighttpd_site, tempdir

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("python3-selenium missing: run scripts/install-deps.sh")
    sys.exit(1)

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
TYPED = "日本語 <b>表示</b> & ソ"  # 表 and ソ end in the byte 0x5C in Shift_JIS

with tempdir() as d:
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={os.path.join(d, 'profile')}"]:
        options.add_argument(flag)
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        with lighttpd_site(EXAMPLES, d) as site:
            base = f"http://127.0.0.1:{site.port}"
            browser.get(base + "/greet.orv")
            browser.find_element(By.NAME, "name").send_keys(TYPED)
            browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
            # A click only starts the submission: wait for the answer page.
            WebDriverWait(browser, 30).until(lambda b: b.find_elements(By.ID, "greeting"))
            check("GET: the greeting shows the typed text",
                  browser.find_element(By.ID, "greeting").text, f"こんにちは、{TYPED}さん。")
            check_true("GET: the name went in the query as Shift_JIS",
                       "%93%FA%96%7B%8C%EA" in browser.current_url, browser.current_url)
            check("GET: the field keeps the text",
                  browser.find_element(By.NAME, "name").get_attribute("value"), TYPED)

            browser.get(base + "/form.orv")
            browser.find_element(By.NAME, "visitor").send_keys(TYPED)
            browser.find_element(By.NAME, "comment").send_keys("こんにちは")
            browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
            # The old page's body goes stale while the new one loads: look again.
            WebDriverWait(browser, 30, ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda b: "Posted:" in b.find_element(By.TAG_NAME, "body").text)
            posted = [p.text for p in browser.find_elements(By.TAG_NAME, "p") if p.text.startswith("Posted:")]
            check("POST: the page shows the posted text", posted,
                  [f"Posted: visitor={TYPED}, comment=こんにちは"])
            check_true("POST: no markup was injected", not browser.find_elements(By.TAG_NAME, "b"))
    finally:
        browser.quit()
finish()
