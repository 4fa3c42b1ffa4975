// zelvo.harnit.main: the run entry and the command line of the harness.
//
// `Harnit` parses the harness's options (in the legacy single-dash form or
// the double-dash form, chosen by the program name), leaves every argument
// it does not take in sys.argv for the script, and runs one test script
// from loading to its rolled-up result: logging, the executer's run
// options, pause on phrase, step debugging, the script and its datafile,
// the random order, the filters, the run's extra global processors, the
// script's report context and the summary.  `main()` is the shortcut a
// script's main block calls; it returns the result and never ends the
// process.
//
// A run takes back what it added to the process when it ends: the pause
// handlers it put on the root logger and the processors it put in front
// of the global store, so a second run in one process neither pauses twice
// nor runs those processors twice.
#include <harnit/layer.hpp>
#include <hn/text.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

// A %-format template: configure_parser fills %(prog)s from a mapping, so a literal percent sign
// added here must be written as %%.
const char *kDescription =
    "Harnit command line arguments.\n"
    "Non-recognized args will pass-through to the user script.\n"
    "\n"
    "Examples:\n"
    "  %(prog)s /path/to/test/script.py   - run specific file\n"
    "  %(prog)s package.module            - run package.module\n"
    "\n"
    "--------------------------------------------------------------------------------\n";

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // read at call time: module attributes a test or a user may patch
    hn::Global argparse{this, "argparse"};
    hn::Global CLI_DESCRIPTION{this, "CLI_DESCRIPTION"};
    hn::Global DatafileError{this, "DatafileError"};
    hn::Global executer{this, "executer"};
    hn::Global functools{this, "functools"};
    hn::Global Harnit{this, "Harnit"};
    hn::Global HarnitArgumentParser{this, "HarnitArgumentParser"};
    hn::Global log{this, "log"};
    hn::Global logger{this, "logger"};
    hn::Global logging{this, "logging"};
    hn::Global logic_str{this, "logic_str"};
    hn::Global os{this, "os"};
    hn::Global pause_input_{this, "_pause_input"};
    hn::Global PauseOnPhrase{this, "PauseOnPhrase"};
    hn::Global results{this, "results"};
    hn::Global StandaloneReporter{this, "StandaloneReporter"};
    hn::Global steps{this, "steps"};
    hn::Global sys{this, "sys"};
    hn::Global TestScript{this, "TestScript"};
    hn::Global warnings{this, "warnings"};
    hn::Global Zelvo_HelpFormatter{this, "Zelvo_HelpFormatter"};
    // kept: the lazy module attributes' reader, asked for every name but the parser class
    PyObject *lazy_getattr = nullptr;
} S;


py::str str(const char *text) { return py::str(text); }

// ------------------------------------------------------------- the parser
// The parser made here takes exact option names only: an argument meant
// for the script ("-d 5", "-r", "--verb") is never read as an abbreviation
// of a harness option.  A one-letter flag may still carry further
// one-letter flags ("-vv", "-vq").
py::object exact_option_tuples(py::handle self, py::handle option_string) {
    py::object base = hn::super(S.HarnitArgumentParser(), self);
    py::object found = hn::call_method(base, HN_NAME("_get_option_tuples"), {option_string});
    py::list kept;
    if (!PyUnicode_Check(option_string.ptr())) return std::move(kept);
    Py_ssize_t length = PyUnicode_GetLength(option_string.ptr());
    if (length < 3) return std::move(kept);
    py::object actions = self.attr(HN_NAME("_option_string_actions"));
    py::object prefix_chars = self.attr(HN_NAME("prefix_chars"));
    Py_UCS4 dash = PyUnicode_ReadChar(option_string.ptr(), 0);
    py::object second = option_string[py::int_(1)];
    if (hn::contains(prefix_chars, second)) return std::move(kept);  // "--name": exact only
    for (py::handle entry : found) {
        py::object flag = py::reinterpret_borrow<py::object>(entry)[py::int_(1)];
        if (!PyUnicode_Check(flag.ptr()) || PyUnicode_GetLength(flag.ptr()) != 2) continue;
        if (PyUnicode_Tailmatch(option_string.ptr(), flag.ptr(), 0, 2, -1) != 1) continue;
        bool flags_only = true;
        for (Py_ssize_t i = 2; i < length && flags_only; ++i) {
            Py_UCS4 chars[2] = {dash, PyUnicode_ReadChar(option_string.ptr(), i)};
            py::object candidate = hn::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, 2));
            flags_only = hn::contains(actions, candidate);
        }
        if (flags_only) kept.append(entry);
    }
    return std::move(kept);
}

// The pause option's converter: a malformed dict-style text is a usage
// error of the command line (the parser's message and exit status 2).
py::object pause_input(py::handle, py::handle translate, py::handle text) {
    try {
        return hn::call(translate, {text});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        py::object error = S.argparse().attr(HN_NAME("ArgumentTypeError"))(hn::str_of(e.value()));
        hn::raise_from(error, py::none());
    }
}

struct Option {
    const char *legacy;
    const char *modern;
    const char *dest;
    const char *help;
};

// argparse %-formats help texts as well, so a literal percent sign in any of these strings has to
// be doubled.
const char *kHelpDatafile = "input datafile, supplementing the script\nwith additional feature enablement & values";
const char *kHelpUids = "logic string matching section uids to run.\neg: -uids=\"And('.*setup.*', 'test.+')\"";
const char *kHelpExcludeUids =
    "logic string matching section uids to exclude from run.\n"
    "eg: --exclude-uids=\"Or('test_slow', 'test_broken')\"\n"
    "or: --exclude-uids=\"And('.*test.*', Not('.*debug.*'))\"";
const char *kHelpGroups = "logic string matching probant groups to be run.\neg: -ids=\"And('sanity', 'regression')\"";

void add_option(py::handle group, bool legacy, const char *legacy_flag, const char *modern_flag,
                py::dict kwargs) {
    kwargs[HN_NAME("default")] = S.argparse().attr(HN_NAME("SUPPRESS"));
    py::tuple flags = py::make_tuple(str(legacy ? legacy_flag : modern_flag));
    hn::call_args(group.attr(HN_NAME("add_argument")), flags, kwargs);
}

py::object new_group(py::handle parser, const char *title) {
    return hn::call_method(parser, HN_NAME("add_argument_group"), {str(title)});
}

py::object configure_parser(py::handle, py::handle commandline, py::handle parser, py::handle legacy_h) {
    py::object argparse = S.argparse();
    py::object target = py::reinterpret_borrow<py::object>(parser);
    if (!hn::truthy(parser)) {
        py::dict kw;
        kw[HN_NAME("add_help")] = false;
        target = hn::call_args(S.HarnitArgumentParser(), py::tuple(), kw);
        hn::set_attr(target, HN_NAME("formatter_class"), S.Zelvo_HelpFormatter());
        py::object argv = S.sys().attr(HN_NAME("argv"));
        py::object program = hn::truthy(argv) ? py::object(argv[py::int_(0)]) : py::object(py::str(""));
        py::object prog = S.os().attr(HN_NAME("path")).attr(HN_NAME("basename"))(program);
        hn::set_attr(target, HN_NAME("prog"), prog);
        py::dict values;
        values[HN_NAME("prog")] = prog;
        py::object description = hn::steal(PyUnicode_Format(S.CLI_DESCRIPTION().ptr(), values.ptr()));
        hn::set_attr(target, HN_NAME("description"), description);
        hn::set_attr(target, HN_NAME("epilog"), py::none());
    }
    bool legacy = hn::truthy(legacy_h);
    py::object logic_str = S.logic_str();
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));

    if (hn::truthy(commandline)) {
        py::object group = new_group(target, "Test Target");
        py::dict kw;
        kw[HN_NAME("nargs")] = str("?");
        kw[HN_NAME("action")] = str("store");
        kw[HN_NAME("metavar")] = str("TESTABLE");
        kw[HN_NAME("help")] = str("script or module to be tested.");
        hn::call_args(group.attr(HN_NAME("add_argument")), py::make_tuple(str("testable")), kw);
    }

    {
        py::object group = new_group(target, "Input Datafile");
        py::dict kw;
        kw[HN_NAME("dest")] = str("datafile");
        kw[HN_NAME("type")] = str_type;
        kw[HN_NAME("metavar")] = str("FILE");
        kw[HN_NAME("help")] = str(kHelpDatafile);
        add_option(group, legacy, "-datafile", "--datafile", kw);
    }

    {
        py::object group = new_group(target, "Execution Control");
        struct Valued {
            const char *legacy, *modern, *dest, *metavar, *help;
            bool logic;
        };
        const Valued valued[] = {
            {"-uids", "--uids", "uids", "LOGIC", kHelpUids, true},
            {"-exclude_uids", "--exclude-uids", "exclude_uids", "LOGIC", kHelpExcludeUids, true},
            {"-groups", "--groups", "groups", "LOGIC", kHelpGroups, true},
        };
        for (const Valued &v : valued) {
            py::dict kw;
            kw[HN_NAME("dest")] = str(v.dest);
            kw[HN_NAME("type")] = logic_str;
            kw[HN_NAME("metavar")] = str(v.metavar);
            kw[HN_NAME("help")] = str(v.help);
            add_option(group, legacy, v.legacy, v.modern, kw);
        }
        {
            py::dict kw;
            kw[HN_NAME("dest")] = str("random");
            kw[HN_NAME("action")] = str("store_true");
            kw[HN_NAME("help")] = str("flag to randomize the execution of probants");
            add_option(group, legacy, "-random", "--random", kw);
        }
        const Valued numbers[] = {
            {"-random_seed", "--random-seed", "random_seed", "INT", "seed value for probant randomization", false},
            {"-max_failures", "--max-failures", "max_failures", "INT", "max number of failures before script abandon",
             false},
        };
        for (const Valued &v : numbers) {
            py::dict kw;
            kw[HN_NAME("dest")] = str(v.dest);
            kw[HN_NAME("type")] = int_type;
            kw[HN_NAME("metavar")] = str(v.metavar);
            kw[HN_NAME("help")] = str(v.help);
            add_option(group, legacy, v.legacy, v.modern, kw);
        }
    }

    {
        py::object group = new_group(target, "Debugging");
        {
            py::dict kw;
            kw[HN_NAME("dest")] = str("pdb");
            kw[HN_NAME("nargs")] = str("?");
            kw[HN_NAME("const")] = str("pdb");
            kw[HN_NAME("type")] = str_type;
            kw[HN_NAME("help")] = str("start the interactive debugger on failure");
            add_option(group, legacy, "-pdb", "--pdb", kw);
        }
        {
            py::dict kw;
            kw[HN_NAME("dest")] = str("step_debug");
            kw[HN_NAME("metavar")] = str("FILE");
            kw[HN_NAME("help")] = str("file containing the debug command to run specific step");
            add_option(group, legacy, "-step_debug", "--step-debug", kw);
        }
        {
            py::object translate = S.PauseOnPhrase().attr(HN_NAME("translate_pause_string"));
            py::object converter =
                S.functools().attr(HN_NAME("partial"))(S.pause_input_(), translate);
            hn::set_attr(converter, HN_NAME("__name__"), str("pause_on"));
            py::dict kw;
            kw[HN_NAME("dest")] = str("pause_on");
            kw[HN_NAME("type")] = converter;
            kw[HN_NAME("help")] = str("Pauses the testscript when there is a matching phrase in the log messages");
            add_option(group, legacy, "-pause_on", "--pause-on", kw);
        }
    }
    return target;
}

// The parser is built once, at construction, and legacy_cli is kept because parse_args must add
// its options in the same form. configure_parser is called through the object, so an override
// takes effect, but it runs before self.parser and self.legacy_cli are set and has to rely on its
// arguments.
void harnit_init(py::handle self, py::handle commandline, py::handle parser, py::handle legacy_cli) {
    py::object configured = hn::call_method_kw(
        self, HN_NAME("configure_parser"), {},
        {{HN_NAME("commandline"), commandline}, {HN_NAME("parser"), parser}, {HN_NAME("legacy"), legacy_cli}});
    hn::set_attr(self, HN_NAME("parser"), configured);
    hn::set_attr(self, HN_NAME("legacy_cli"), legacy_cli);
}

py::object parse_args(py::handle self, py::handle argv) {
    bool legacy = hn::truthy(self.attr(HN_NAME("legacy_cli")));
    py::object parser = self.attr(HN_NAME("parser"));
    py::object group = new_group(parser, "General Options");
    py::object add = group.attr(HN_NAME("add_argument"));
    {
        py::dict kw;
        kw[HN_NAME("action")] = str("help");
        kw[HN_NAME("help")] = str("show this help message and exit");
        hn::call_args(add, py::make_tuple(str("-h"), str(legacy ? "-help" : "--help")), kw);
    }
    if (legacy) {
        py::dict kw;
        kw[HN_NAME("choices")] = py::make_tuple(str("CRITICAL"), str("ERROR"), str("WARNING"), str("INFO"), str("DEBUG"));
        kw[HN_NAME("default")] = S.argparse().attr(HN_NAME("SUPPRESS"));
        kw[HN_NAME("metavar")] = str("");
        kw[HN_NAME("help")] = str("Overall logging level, default to INFO\neg: -loglevel=\"INFO\"");
        hn::call_args(add, py::make_tuple(str("-loglevel")), kw);
    } else {
        py::dict verbose;
        verbose[HN_NAME("action")] = str("count");
        verbose[HN_NAME("default")] = py::int_(0);
        verbose[HN_NAME("help")] = str("Give more output, additive up to 3 times.");
        hn::call_args(add, py::make_tuple(str("-v"), str("--verbose")), verbose);
        py::dict quiet;
        quiet[HN_NAME("action")] = str("count");
        quiet[HN_NAME("default")] = py::int_(0);
        quiet[HN_NAME("help")] = str(
            "Give less output, additive up to 3 times, corresponding to WARNING, ERROR, and CRITICAL logging levels");
        hn::call_args(add, py::make_tuple(str("-q"), str("--quiet")), quiet);
    }

    py::object parsed = hn::call_method(parser, HN_NAME("parse_known_args"), {argv});
    py::object namespace_ = parsed[py::int_(0)];
    py::object unknown = parsed[py::int_(1)];

    py::object sys = S.sys();
    py::object old = sys.attr(HN_NAME("argv"));
    py::list new_argv;
    new_argv.append(hn::truthy(old) ? py::object(old[py::int_(0)]) : py::object(py::str("")));
    for (py::handle arg : unknown) new_argv.append(arg);
    hn::set_attr(sys, HN_NAME("argv"), new_argv);

    py::object verbose = hn::getattr_opt(namespace_, HN_NAME("verbose"));
    if (verbose) {
        py::object quiet = hn::getattr_opt(namespace_, HN_NAME("quiet"));
        py::object level_name;
        py::object verbosity = hn::steal(PyNumber_Subtract(verbose.ptr(), quiet ? quiet.ptr() : py::int_(0).ptr()));
        if (hn::compare(verbosity, py::int_(1), Py_GE)) level_name = str("DEBUG");
        else if (hn::compare(verbosity, py::int_(-1), Py_EQ)) level_name = str("WARNING");
        else if (hn::compare(verbosity, py::int_(-2), Py_EQ)) level_name = str("ERROR");
        else if (hn::compare(verbosity, py::int_(-3), Py_LE)) level_name = str("CRITICAL");
        else level_name = str("INFO");
        hn::set_attr(namespace_, HN_NAME("loglevel"), S.logging().attr(level_name));
        hn::del_attr(namespace_, HN_NAME("verbose"));
        if (quiet) hn::del_attr(namespace_, HN_NAME("quiet"));
    }
    return namespace_.attr(HN_NAME("__dict__"));
}

// ------------------------------------------------------------------ logging
void configure_logging(py::handle self) {
    py::object logging = S.logging();
    py::object root = logging.attr(HN_NAME("getLogger"))();
    py::object screen = S.log().attr(HN_NAME("managed_handlers")).attr(HN_NAME("screen"));
    hn::call_method(root, HN_NAME("addHandler"), {screen});
    hn::call_method(S.warnings(), HN_NAME("enable_deprecation_warnings"));

    py::object package = logging.attr(HN_NAME("getLogger"))(str("zelvo.harnit"));
    py::object level = self.attr(HN_NAME("loglevel"));
    if (hn::truthy(level)) {
        hn::call_method(package, HN_NAME("setLevel"), {level});
    } else if (hn::compare(package.attr(HN_NAME("level")), logging.attr(HN_NAME("NOTSET")), Py_EQ)) {
        hn::call_method(package, HN_NAME("setLevel"), {logging.attr(HN_NAME("INFO"))});
        return;
    }
    py::object own = package.attr(HN_NAME("level"));
    py::object below = root.attr(HN_NAME("level"));
    if (hn::compare(below, own, Py_LT) && hn::compare(own, logging.attr(HN_NAME("INFO")), Py_EQ))
        hn::call_method(package, HN_NAME("setLevel"), {below});
}

// ---------------------------------------------------------------------- run
// What one run added to the process, taken back when it ends.
struct Added {
    std::vector<py::object> handlers;                        // on the root logger
    py::object store;                                        // the script's processor store
    // One entry for each keyword handed to the store's prepend. `before` serves as an identity
    // check only; the old list is not put back.
    struct Prepended {
        py::object kind;    // the list's name
        py::object given;   // the processors put in front
        py::object before;  // the list the store held before (null: none)
    };
    std::vector<Prepended> prepended;

    void take_back() {
        if (!handlers.empty()) {
            py::object root = S.logging().attr(HN_NAME("getLogger"))();
            for (py::object &handler : handlers) {
                hn::call_method(root, HN_NAME("removeHandler"), {handler});
                hn::call_method(handler, HN_NAME("close"));
            }
            handlers.clear();
        }
        for (auto &entry : prepended) {
            if (!PyUnicode_Check(entry.kind.ptr())) continue;
            py::object current = hn::getattr_opt(store, entry.kind);
            // prepend puts a new list in place; the same list means it never came to this one
            if (!current || (entry.before && current.ptr() == entry.before.ptr())) continue;
            py::list rest = py::reinterpret_steal<py::list>(hn::steal(PySequence_List(current.ptr())).release());
            for (py::handle given : entry.given) {
                Py_ssize_t size = PyList_GET_SIZE(rest.ptr());
                for (Py_ssize_t i = 0; i < size; ++i) {
                    if (PyList_GET_ITEM(rest.ptr(), i) == given.ptr()) {
                        if (PySequence_DelItem(rest.ptr(), i) < 0) hn::throw_error();
                        break;
                    }
                }
            }
            hn::set_attr(store, entry.kind, rest);
        }
        prepended.clear();
    }
};

void log_exception(py::handle exc, py::handle message) {
    hn::Handling handling(exc);
    hn::call_method(S.logger(), HN_NAME("exception"), {message});
}

// What one run of one script is given: the testable, the task uid, the root
// reporter in use, the run's settings and the script's parameters.
struct RunSettings {
    py::object testable, uid, reporter, uids, groups, exclude_uids, pdb, step_debug, random, random_seed,
        max_failures, pause_on, datafile, processors;
    py::dict script_args;
};

// The errored result of a run whose script (or its set-up) could not be
// loaded (see harnit::classify, the load level), with the task reported to
// the job runner's client when there is one; the summary is logged when
// `summary` is true or there is a client.
py::object load_failure(const RunSettings &run, py::handle exc, bool summary) {
    harnit::Outcome outcome = harnit::classify(exc, harnit::Level::load);
    py::object kind = S.results().attr(harnit::result_name(outcome.kind));
    py::object result = harnit::outcome_result(outcome, kind, exc);
    py::object client = hn::getattr_opt(run.reporter, HN_NAME("client"));
    if (client) {
        py::str uid = hn::str_of(run.uid);
        py::object logfile = hn::steal(PyUnicode_Concat(HN_NAME("TaskLog.").ptr(), uid.ptr()));
        hn::call_method_kw(client, HN_NAME("start_task"), {}, {{HN_NAME("id"), uid}, {HN_NAME("logfile"), logfile}});
        py::dict rollup;
        rollup[HN_NAME("errored")] = py::int_(1);
        hn::call_method_kw(client, HN_NAME("stop_task"), {},
                           {{HN_NAME("result"), result},
                            {HN_NAME("result_rollup"), py::bool_(false)},
                            {HN_NAME("summary"), rollup}});
    }
    if (summary || client) hn::call_method(run.reporter, HN_NAME("log_summary"));
    return result;
}

// A set-up step that raised: the exception when the load level swallows it
// (logged with `message`, or the exception itself as the message), else
// null (it passes on).
py::object load_error(py::error_already_set &e, py::handle message = py::handle()) {
    py::object exc = e.value();
    if (!harnit::classify(exc, harnit::Level::load).swallow) return py::object();
    log_exception(exc, message ? message : py::handle(exc));
    return exc;
}

py::object set_up_failure(const RunSettings &run, py::error_already_set &e, const char *format, py::handle value) {
    py::object message = hn::steal(PyUnicode_Format(str(format).ptr(), py::make_tuple(value).ptr()));
    py::object exc = load_error(e, message);
    if (!exc) throw;
    return load_failure(run, exc, true);
}

// The script inside its report context with the summary logged; None when
// the context swallowed what the block raised.
py::object run_in_context(const RunSettings &run, py::handle script) {
    py::object result;
    bool completed = harnit::within(script, [&] {
        result = hn::call_args(script, py::tuple(), hn::copy_dict(run.script_args));
        hn::call_method(run.reporter, HN_NAME("log_summary"));
    });
    return completed ? result : py::none();
}

py::object run_steps(const RunSettings &run, Added &added) {
    py::object executer = S.executer();
    hn::call_method(executer, HN_NAME("reset"));
    // the run's settings, kept on the run state (the executer's attributes forward there)
    hn::set_attr(executer, HN_NAME("uids"), run.uids);
    hn::set_attr(executer, HN_NAME("groups"), run.groups);
    hn::set_attr(executer, HN_NAME("exclude_uids"), run.exclude_uids);
    hn::set_attr(executer, HN_NAME("pdb"), run.pdb);
    hn::set_attr(executer, HN_NAME("max_failures"), run.max_failures);

    // pause on phrase: the handlers it puts on the root logger are this run's
    py::object root = S.logging().attr(HN_NAME("getLogger"))();
    py::list before = py::reinterpret_steal<py::list>(
        hn::steal(PySequence_List(root.attr(HN_NAME("handlers")).ptr())).release());
    try {
        hn::call_kw(S.PauseOnPhrase().attr(HN_NAME("init")), {}, {{HN_NAME("pause_on"), run.pause_on}});
    } catch (py::error_already_set &e) {
        return set_up_failure(run, e, "Caught error while loading pause on phrase input %s", run.pause_on);
    }
    for (py::handle handler : root.attr(HN_NAME("handlers"))) {
        bool known = false;
        for (py::handle old : before) known = known || old.ptr() == handler.ptr();
        if (!known) added.handlers.push_back(py::reinterpret_borrow<py::object>(handler));
    }

    try {
        py::object steps = S.steps().attr(HN_NAME("Steps"));
        hn::call_kw(steps.attr(HN_NAME("init")), {},
                    {{HN_NAME("stepDebugFile"), run.step_debug},
                     {HN_NAME("testable"), run.testable},
                     {HN_NAME("pdb"), run.pdb}});
    } catch (py::error_already_set &e) {
        return set_up_failure(run, e, "Caught error while loading step debug file %s ", run.step_debug);
    }

    py::object script;
    try {
        script = hn::call_kw(S.TestScript().attr(HN_NAME("from_source")), {run.testable},
                             {{HN_NAME("uid"), run.uid}, {HN_NAME("reporter"), run.reporter}});
    } catch (py::error_already_set &e) {
        py::object exc = load_error(e);
        if (!exc) throw;
        return load_failure(run, exc, true);
    }

    try {
        hn::call_method_kw(script, HN_NAME("load_datafile"), {}, {{HN_NAME("datafile"), run.datafile}});
    } catch (py::error_already_set &e) {
        if (!e.matches(S.DatafileError())) throw;
        py::object exc = load_error(e);
        if (!exc) throw;
        return load_failure(run, exc, false);
    }

    hn::call_method_kw(script, HN_NAME("randomize"), {},
                       {{HN_NAME("flag"), run.random}, {HN_NAME("seed"), run.random_seed}});
    hn::set_attr(script, HN_NAME("uids"), executer.attr(HN_NAME("uids")));
    hn::set_attr(script, HN_NAME("groups"), executer.attr(HN_NAME("groups")));

    py::object store = script.attr(HN_NAME("processors"));
    py::handle processors = run.processors;
    if (!PyMapping_Check(processors.ptr()) || PyList_Check(processors.ptr()) || PyTuple_Check(processors.ptr())) {
        PyErr_Format(PyExc_TypeError, "the run's processors must be a mapping, not %s", hn::type_name(processors.ptr()));
        hn::throw_error();
    }
    py::dict extra;
    if (PyDict_Update(extra.ptr(), processors.ptr()) < 0) hn::throw_error();
    // noted before the store changes, so that a prepend failing half-way is
    // taken back as well
    added.store = store;
    for (auto item : extra) {
        py::object kind = py::reinterpret_borrow<py::object>(item.first);
        py::object given = hn::steal(PySequence_List(item.second.ptr()));
        py::object before = PyUnicode_Check(kind.ptr()) ? hn::getattr_opt(store, kind) : py::object();
        added.prepended.push_back({kind, given, before});
    }
    hn::call_args(store.attr(HN_NAME("prepend")), py::tuple(), extra);

    return run_in_context(run, script);
}

// The run of one script after the command line and logging are set up:
// the executer's settings, pause on phrase, step debugging, the script and
// its datafile, the random order, the filters, the run's processors and the
// script in its report context.  What the run added to the process is taken
// back when it ends, however it ends.
py::object run_sequence(const RunSettings &run) {
    Added added;
    py::object result;
    try {
        result = run_steps(run, added);
    } catch (py::error_already_set &e) {
        try {
            added.take_back();
        } catch (py::error_already_set &cleanup) {
            cleanup.discard_as_unraisable("taking back what a run added to the process");
        }
        throw;
    }
    added.take_back();
    return result;
}

py::object harnit_run(py::handle self, py::handle testable, py::handle uid, py::handle reporter, py::handle uids,
                      py::handle groups, py::handle exclude_uids, py::handle pdb, py::handle step_debug,
                      py::handle loglevel, py::handle random, py::handle random_seed, py::handle max_failures,
                      py::handle pause_on, py::handle datafile, py::handle processors, py::dict script_args) {
    hn::set_attr(self, HN_NAME("testable"), testable);
    hn::set_attr(self, HN_NAME("uid"), uid);
    hn::set_attr(self, HN_NAME("uids"), uids);
    hn::set_attr(self, HN_NAME("groups"), groups);
    hn::set_attr(self, HN_NAME("exclude_uids"), exclude_uids);
    hn::set_attr(self, HN_NAME("pdb"), pdb);
    hn::set_attr(self, HN_NAME("step_debug"), step_debug);
    hn::set_attr(self, HN_NAME("loglevel"), loglevel);
    hn::set_attr(self, HN_NAME("random"), random);
    hn::set_attr(self, HN_NAME("random_seed"), random_seed);
    hn::set_attr(self, HN_NAME("max_failures"), max_failures);
    hn::set_attr(self, HN_NAME("pause_on"), pause_on);
    hn::set_attr(self, HN_NAME("datafile"), datafile);
    hn::set_attr(self, HN_NAME("processors"), hn::truthy(processors) ? py::reinterpret_borrow<py::object>(processors)
                                                                      : py::object(py::dict()));

    py::object parsed = hn::call_method(self, HN_NAME("parse_args"));
    hn::call_method(self.attr(HN_NAME("__dict__")), HN_NAME("update"), {parsed});
    hn::call_method(self, HN_NAME("configure_logging"));

    if (hn::truthy(reporter))
        hn::set_attr(self, HN_NAME("reporter"), reporter);
    else
        hn::set_attr(self, HN_NAME("reporter"), hn::call(S.StandaloneReporter()));

    RunSettings run;
    run.testable = self.attr(HN_NAME("testable"));
    run.uid = self.attr(HN_NAME("uid"));
    run.reporter = self.attr(HN_NAME("reporter"));
    run.uids = self.attr(HN_NAME("uids"));
    run.groups = self.attr(HN_NAME("groups"));
    run.exclude_uids = self.attr(HN_NAME("exclude_uids"));
    run.pdb = self.attr(HN_NAME("pdb"));
    run.step_debug = self.attr(HN_NAME("step_debug"));
    run.random = self.attr(HN_NAME("random"));
    run.random_seed = self.attr(HN_NAME("random_seed"));
    run.max_failures = self.attr(HN_NAME("max_failures"));
    run.pause_on = self.attr(HN_NAME("pause_on"));
    run.datafile = self.attr(HN_NAME("datafile"));
    run.processors = self.attr(HN_NAME("processors"));
    run.script_args = script_args;
    return run_sequence(run);
}

// The run sequence for callers that have their own command line and
// logging (the job runner's entry, the tests' fixture runs).
py::object run_script_function(py::handle, py::handle testable, py::handle reporter, py::handle uid,
                               py::handle uids, py::handle groups, py::handle exclude_uids, py::handle pdb,
                               py::handle step_debug, py::handle random, py::handle random_seed,
                               py::handle max_failures, py::handle pause_on, py::handle datafile,
                               py::handle processors, py::dict script_args) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    RunSettings run;
    run.testable = own(testable);
    run.uid = own(uid);
    run.reporter = hn::truthy(reporter) ? own(reporter) : hn::call(S.StandaloneReporter());
    run.uids = own(uids);
    run.groups = own(groups);
    run.exclude_uids = own(exclude_uids);
    run.pdb = own(pdb);
    run.step_debug = own(step_debug);
    run.random = own(random);
    run.random_seed = own(random_seed);
    run.max_failures = own(max_failures);
    run.pause_on = own(pause_on);
    run.datafile = own(datafile);
    run.processors = processors.is_none() ? py::object(py::dict()) : own(processors);
    run.script_args = script_args;
    return run_sequence(run);
}

// The harness's parser class, made when first read: it derives from
// argparse's, which is imported then (a thread that read the name while
// the import ran may have made the class meanwhile: that one is kept).
py::object make_parser_class(py::handle m) {
    py::object base = S.argparse().attr(HN_NAME("ArgumentParser"));
    py::object made = hn::dict_get(PyModule_GetDict(m.ptr()), HN_NAME("HarnitArgumentParser"));
    if (made) return made;
    py::object parser_cls = hn::new_class(
        m, "HarnitArgumentParser", py::make_tuple(base), py::dict(),
        "The harness's own argument parser: options are taken by their exact names only.");
    hn::def_fast<&exact_option_tuples>(parser_cls, "_get_option_tuples", "option_string");
    return parser_cls;
}

py::object module_getattr(py::handle m, py::handle name) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), HN_NAME("HarnitArgumentParser").ptr()) == 0)
        return make_parser_class(m);
    return hn::call(S.lazy_getattr, {name});
}

py::object main_function(py::handle, py::handle testable, py::dict kwargs) {
    py::object harnit = hn::call(S.Harnit());
    py::dict kw = hn::copy_dict(kwargs);
    return hn::call_args(harnit.attr(HN_NAME("run")), py::make_tuple(testable), kw);
}

}  // namespace

HN_MODULE(main, m, S) {
    for (const char *name : {"os", "sys", "logging"}) m.attr(name) = hn::import(name);
    m.attr("log") = hn::import("zelvo.log");
    m.attr("results") = hn::import("zelvo.results");
    m.attr("warnings") = hn::import("zelvo.log.warnings");
    m.attr("steps") = hn::import("zelvo.harnit.steps");
    m.attr("executer") = hn::import("zelvo.harnit.executer");
    m.attr("TestScript") = hn::import("zelvo.harnit.script").attr("TestScript");
    m.attr("DatafileError") = hn::import("zelvo.harnit.exceptions").attr("DatafileError");
    // What only parsing a command line or a run needs comes on first use:
    // argparse (with gettext) and the help formatter built on it, the
    // filter expressions, the standalone reporter and pause on phrase.
    hn::def_lazy_attrs(m, {{"argparse", "argparse"},
                           {"logic_str", "zelvo.datastructures.logic", "logic_str"},
                           {"PauseOnPhrase", "zelvo.harnit.utils.pause", "PauseOnPhrase"},
                           {"StandaloneReporter", "zelvo.harnit.reporter", "StandaloneReporter"},
                           {"Zelvo_HelpFormatter", "zelvo.utils.parser", "Zelvo_HelpFormatter"}});
    S.lazy_getattr = hn::keep(m.attr("__getattr__"));
    hn::def_function<&module_getattr>(m, "__getattr__", "name, /");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr(harnit::kInfra) = true;
    m.attr("functools") = hn::import("functools");

    py::object argv = hn::getattr_opt(m.attr("sys"), HN_NAME("argv"));
    bool legacy = true;
    if (argv && hn::truthy(argv)) {
        py::object program = argv[py::int_(0)];
        if (PyUnicode_Check(program.ptr()))
            legacy = PyUnicode_Tailmatch(program.ptr(), HN_NAME("zelvo").ptr(), 0, PY_SSIZE_T_MAX, 1) != 1;
    }
    m.attr("LEGACY_CLI") = py::bool_(legacy);
    m.attr("CLI_DESCRIPTION") = py::str(kDescription);

    m.attr("_pause_input") = hn::make_function<&pause_input>(m, "_pause_input", "translate, text");

    py::object cls = hn::new_class(m, "Harnit", py::make_tuple(hn::object_type()));
    // the default is the form LEGACY_CLI chose while the module loaded
    static const std::string init_params =
        std::string("commandline=False, parser=None, legacy_cli=") + (legacy ? "True" : "False");
    hn::def_fast<&harnit_init>(cls, "__init__", init_params.c_str());
    hn::def_fast<&harnit_run>(cls, "run",
                              "testable, uid=None, reporter=None, uids=None, groups=None, exclude_uids=None, "
                              "pdb=False, step_debug=None, loglevel=0, random=False, random_seed=None, "
                              "max_failures=None, pause_on=None, datafile=None, processors=None, **script_args",
                              "Run one test script and return its rolled-up result.");
    hn::def_fast<&configure_logging>(cls, "configure_logging", "",
                                     "Put the screen handler on the root logger and set the package\n"
                                     "logger's level.");
    hn::def_fast<&configure_parser>(cls, "configure_parser", "commandline, parser, legacy",
                                    "Add the harness's option groups to `parser` (or a new parser) and\n"
                                    "return it.");
    hn::def_fast<&parse_args>(cls, "parse_args", "argv=None",
                              "Parse `argv` (None: the process arguments), leave what the harness does\n"
                              "not take in sys.argv and return the harness's settings.");
    hn::def_function<&run_script_function>(
        m, "run_script",
        "testable, reporter=None, uid=None, uids=None, groups=None, exclude_uids=None, pdb=False, "
        "step_debug=None, random=False, random_seed=None, max_failures=None, pause_on=None, datafile=None, "
        "processors=None, **script_args",
        "Run one test script as Harnit.run does once its command line and logging\n"
        "are set up (a falsy reporter: a new StandaloneReporter; processors None:\n"
        "none); return its result.");
    hn::def_function<&main_function>(m, "main", "testable='__main__', **kwargs",
                                     "Run `testable` (by default the script that called) with the command\n"
                                     "line's options and return its result.");
}
