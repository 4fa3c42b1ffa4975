"""The log-banner switch: the configuration key that frames the start and
result lines of steps and reported processors with banners, and its default.

A leaf module: the steps and the processor handler read the switch from
here while they load, so it imports nothing of the package.
"""

__harnit_infra__ = True

CFG_LOG_BANNERS = 'harnit.log.banners'
DEFAULT_LOG_BANNERS = False
