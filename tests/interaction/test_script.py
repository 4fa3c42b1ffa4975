"""Interactions inside a running script: the person's choice ends the step
or the section it was made for, and the page names the waiting item."""

from zelvo import results

from .conftest import Page


def test_choices_end_the_step_and_the_section(web_config, links, run_script):
    run, script, section_results = run_script('leds_script.py')

    page = Page(links.next())
    status, _, body = page.request()
    assert status == 200
    assert ('leds_script.py - probant tc_one - section test_one - STEP 1: outer - STEP 1.1: inner'
            in body)
    page.post({'choice': 'passed', 'reason': 'inner fine'})

    page = Page(links.next())
    assert 'leds_script.py - probant tc_one - section test_two' in page.request()[2]
    page.post({'choice': 'failed', 'reason': 'LED 3 is red'})
    run.join()

    ended = script.module.ENDED
    assert ended == [('STEP 1.1: inner', results.Passed), ('STEP 1: outer', results.Passed)]
    assert ended[0][1].reason == 'inner fine'
    assert section_results['test_one'] == results.Passed
    assert section_results['test_two'] == results.Failed
    assert section_results['test_two'].reason == 'LED 3 is red'
    assert run.value == results.Failed


def test_timeout_result_ends_the_section(web_config, links, run_script):
    web_config['interaction.timeout.time'] = '0'
    web_config['interaction.timeout.result'] = 'Skipped'
    run, script, section_results = run_script('one_check.py')
    links.next()
    run.join()
    assert section_results['check_leds'] == results.Skipped
    assert section_results['check_leds'].reason == 'Timed out waiting for human interaction.'
