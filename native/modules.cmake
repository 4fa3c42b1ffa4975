# One line per extension module.
hn_add_module(zelvo.harnit.signals)
hn_add_module(zelvo.harnit.parameters)
hn_add_module(zelvo.harnit.steps.implementation)
hn_add_module(zelvo.harnit.script)
hn_add_module(zelvo.harnit.loop)
