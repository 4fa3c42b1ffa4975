// Lookups that answer common cases from the interpreter's own structures
// without a Python call, falling back to the ordinary path for anything
// else: a logger's level check, a module's or class's source file, a super
// call with ready arguments and a special method of a type.
#pragma once

#include <hn/core.hpp>

namespace hn {

// logger.isEnabledFor(level): for a stock logging.Logger answered from its
// own level cache without a Python call; anything else (a subclass
// overriding the check, a stand-in, a level not cached yet) is asked.  A
// logger without isEnabledFor is taken as enabled.
HN_API bool enabled_for(py::handle logger, int level);

// inspect.getsourcefile(obj), without importing inspect for the common
// cases: a module, or a class of a module in sys.modules, whose file is an
// existing ".py" file.  Anything else is asked of inspect.
HN_API py::object source_file(py::handle obj);

// super(cls, obj).name(*args, **kwargs) with a ready tuple and (optional)
// dict, without the super object or a bound method when a function or
// method descriptor is found along type(obj).__mro__ after `cls`; anything
// else takes the super object's own path.
HN_API py::object super_call_args(py::handle cls, py::handle obj, py::handle name, py::handle args,
                           py::handle kwargs = py::handle());

// type.<name> for a special method such as __enter__: a plain function or
// method descriptor in the class's resolution order is taken as found (what
// the type attribute gives for it) when the metaclass neither overrides
// attribute access nor defines the name itself; anything else is asked of
// the type.
HN_API py::object special_method(py::handle type, py::handle name);

}  // namespace hn
