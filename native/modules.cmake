# One line per extension module.
hn_add_module(zelvo.harnit.signals)
hn_add_module(zelvo.harnit.parameters)
hn_add_module(zelvo.harnit.runtime)
hn_add_module(zelvo.harnit.base)
hn_add_module(zelvo.harnit.executer)
hn_add_module(zelvo.harnit.container)
