# One line per extension module.
hn_add_module(zelvo.harnit.signals)
hn_add_module(zelvo.harnit.parameters)
hn_add_module(zelvo.harnit.loop)
hn_add_module(zelvo.harnit.retry)
hn_add_module(zelvo.harnit.discovery)
