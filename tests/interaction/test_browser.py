"""The page in a real headless Chromium: load the link, choose a result,
type a reason and comments, submit, and see the section end with it."""

import os
import shutil

import pytest

from zelvo import results

from .conftest import WAIT

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'


@pytest.fixture
def browser():
    if not (os.access(CHROMIUM, os.X_OK) or shutil.which('chromium')):
        pytest.skip('the page is driven in headless Chromium, and the browser is not installed '
                    '(Debian package chromium)')
    if not os.access(CHROMEDRIVER, os.X_OK):
        pytest.skip('the page is driven through chromedriver, which is not installed '
                    '(Debian package chromium-driver)')
    webdriver = pytest.importorskip('selenium.webdriver', reason='selenium is not installed')
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM if os.access(CHROMIUM, os.X_OK) else shutil.which('chromium')
    for argument in (
            '--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
            '--no-first-run', '--disable-background-networking', '--disable-component-update',
            '--disable-sync', '--disable-extensions', '--disable-default-apps',
            # nothing but the loopback address is ever reached
            '--proxy-server=http://127.0.0.1:9', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.implicitly_wait(0)
    try:
        yield driver
    finally:
        driver.quit()


def test_person_chooses_the_result_in_the_browser(web_config, links, run_script, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    run, script, section_results = run_script('one_check.py')
    link = links.next()
    browser.get(link)
    assert browser.title == 'Check the LEDs'
    assert 'Are all port LEDs green?' in browser.find_element(By.CLASS_NAME, 'message').text
    browser.find_element(By.ID, 'choice-failed').click()
    browser.find_element(By.ID, 'reason').send_keys('LED 3 is red')
    browser.find_element(By.ID, 'comments').send_keys('seen on the front panel')
    browser.find_element(By.ID, 'submit').click()
    WebDriverWait(browser, WAIT).until(lambda d: 'Thank you' in d.page_source)
    assert browser.find_element(By.TAG_NAME, 'p').text == 'Thank you, you may now close the browser.'
    run.join()
    assert section_results['check_leds'] == results.Failed
    assert section_results['check_leds'].reason == 'LED 3 is red'


def test_browser_cannot_submit_without_a_choice(web_config, links, run_script, browser):
    from selenium.webdriver.common.by import By

    run, script, section_results = run_script('one_check.py')
    browser.get(links.next())
    browser.find_element(By.ID, 'reason').send_keys('no choice made')
    browser.find_element(By.ID, 'submit').click()
    # the form asks for a choice and stays on the page
    assert browser.find_element(By.ID, 'choice-passed').get_attribute('validationMessage')
    browser.find_element(By.ID, 'choice-passed').click()
    browser.find_element(By.ID, 'submit').click()
    run.join()
    assert section_results['check_leds'] == results.Passed
    assert section_results['check_leds'].reason == 'no choice made'
